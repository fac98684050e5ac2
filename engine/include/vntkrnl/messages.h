// Notification codes the engine sends (wParam of the registered message, or the code given to
// a message handler), the statuses it returns and its option ids.
#pragma once

#include <cstdint>

// The registered message name the program passes.
constexpr const char* VNT_NOTIFY_MESSAGE_NAME = "TV3STLMWMJN";

constexpr int VNT_MSG_CNV_FINISHED = 0x1001;
constexpr int VNT_MSG_CNV_USERSTOP = 0x1002;
constexpr int VNT_MSG_CNV_PROGRESS = 0x1003;       // bits 8-15: job progress 0..255
constexpr int VNT_MSG_CNV_PASS_START = 0x1004;     // bits 16-31: number of passes
constexpr int VNT_MSG_CNV_INFOTEXT = 0x1005;       // const char*
constexpr int VNT_MSG_CNV_STOPWITHERROR = 0x1006;  // engine status
constexpr int VNT_MSG_CNV_APPCALLSTOPNOW = 0x100B;
constexpr int VNT_MSG_LOADING_TEXT = 0x100C;        // const char* or null
constexpr int VNT_MSG_MESSAGEBOX = 0x100D;          // const char*
constexpr int VNT_MSG_CONVERSION_WARNING = 0x100E;  // engine status
constexpr int VNT_MSG_CONVERTLIST_CHANGED = 0x1F424;
constexpr int VNT_MSG_CONVERTLIST_ADDED = 0x1F425;  // VNTConvertItem*

// Progress sent to the window AddSourceFile is given (lParam 0..255).
constexpr uint32_t VNT_SOURCE_PROGRESS_MESSAGE = 2304;

// Statuses.
constexpr int VNT_OK = 0;
constexpr int VNT_FAILED = 2;                 // generic failure; its record says why
constexpr int VNT_E_SILENT = 0x20005;         // a failure the program shows no message for
constexpr int VNT_E_PRESET_EXISTS = 0x2000D;  // a preset of that name exists (save with overwrite)
constexpr int VNT_E_PRESET_NONE_STORED = 0x2000F;
constexpr int VNT_E_PRESET_SOME_STORED = 0x20010;
constexpr int VNT_E_PRESET_READ_ONLY = 0x20017;  // a factory preset: not changed or deleted
constexpr int VNT_E_BAD_ARGUMENT = 0x20101;
constexpr int VNT_E_NO_PLUGIN = 0x20102;  // no plug-in takes the file or class
constexpr int VNT_E_SOURCE = 0x20103;     // the source could not be opened
constexpr int VNT_E_BUSY = 0x20104;       // a conversion runs
constexpr int VNT_E_PROJECT = 0x20105;    // the project could not be read or written
constexpr int VNT_W_PLUGIN = 0x20106;     // a plug-in's warning during a conversion

// Status property answers of CVNTProperty setters.
constexpr int VNT_PROP_REREAD_ROW = 0x10F02;
constexpr int VNT_PROP_REREAD_ALL = 0x10F03;
constexpr int VNT_PROP_REBUILD = 0x10F04;

// Options of JobManager::GetOption.
constexpr int VNT_OPT_DROPFRAME = 0x4141;

// Client codes of CreateJobMgr.
constexpr int VNT_CLIENT_PROGRAM = 851;
constexpr int VNT_CLIENT_EXPORT = 323;
constexpr int VNT_CLIENT_EXPORT_WIZARD = 364;

// Parameter ids of CVNTSrcModule::SetParam on the host-timeline source.
constexpr int VNT_PARAM_DELIVER_SAMPLE = static_cast<int>(0x80003010u);
constexpr int VNT_PARAM_STREAM_WANTED = static_cast<int>(0x80003011u);
constexpr int VNT_PARAM_REQUEST_SINK = static_cast<int>(0x80003012u);
