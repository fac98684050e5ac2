// The plug-in protocol: the one export `TPIExecute` every plug-in module offers the engine,
// its command codes and results, the host record given at initialisation and the service
// selectors. 64-bit: every word that can carry a pointer is uintptr_t; records without
// pointers keep their exact bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Plug-in kinds and interface versions.
constexpr uint32_t TPI_KIND_SOURCE = 0x20057;
constexpr uint32_t TPI_KIND_DESTINATION = 0x20058;
constexpr uint32_t TPI_HOST_VERSION = 0x80000002;

// Results besides 0 (success) and 1, 2 (generic failure).
constexpr int TPI_OK = 0;
constexpr int TPI_FAILED = 2;
constexpr int TPI_CONFIG_UNCHANGED = 0x10F03;
constexpr int TPI_CONFIG_CHANGED = 0x10F04;
constexpr int TPI_NO_MORE_SAMPLES = 0x10F06;
constexpr int TPI_RETRY_LATER = 0x10F07;
constexpr int TPI_SOURCE_STOPPED = 0x10F08;  // the engine is stopping: no more samples come
constexpr int TPI_STREAM_END = 0x10F14;
constexpr int TPI_ERROR_FIRST = 0x40000;  // translated failures that carry a text
constexpr int TPI_ERROR_LAST = 0x7FFFE;

// Module commands.
constexpr uint32_t TPI_CMD_QUERY = 1;
constexpr uint32_t TPI_CMD_INITIALIZE = 2;
constexpr uint32_t TPI_CMD_TERMINATE = 3;
constexpr uint32_t TPI_CMD_GET_PLUGIN_INFO = 0x101;
constexpr uint32_t TPI_CMD_GET_PLUGIN_NAMES = 0x102;
constexpr uint32_t TPI_CMD_DESTROY_INSTANCE = 0x201;
constexpr uint32_t TPI_CMD_CREATE_SOURCE_INSTANCE = 0x21001;
constexpr uint32_t TPI_CMD_CREATE_TARGET_INSTANCE = 0x22001;
constexpr uint32_t TPI_CMD_CREATE_AUX_INSTANCE = 0x23014;

// Generic instance commands.
constexpr uint32_t TPI_CMD_RESET = 0x20011;
constexpr uint32_t TPI_CMD_SET_CALLBACK = 0x20012;
constexpr uint32_t TPI_CMD_GET_ERROR_INFO = 0x20013;
constexpr uint32_t TPI_CMD_RESERVED_14 = 0x20014;
constexpr uint32_t TPI_CMD_RESERVED_15 = 0x20015;
constexpr uint32_t TPI_CMD_START = 0x20016;
constexpr uint32_t TPI_CMD_STOP = 0x20017;
constexpr uint32_t TPI_CMD_RESERVED_18 = 0x20018;
constexpr uint32_t TPI_CMD_RESERVED_19 = 0x20019;
constexpr uint32_t TPI_CMD_CLOSE = 0x2001A;
constexpr uint32_t TPI_CMD_CANCEL_CONFIG = 0x2001B;
constexpr uint32_t TPI_CMD_APPLY_CONFIG = 0x2001C;
constexpr uint32_t TPI_CMD_GET_CONFIG_LIST = 0x2001D;
constexpr uint32_t TPI_CMD_CONFIG_CHANGED = 0x2001E;
constexpr uint32_t TPI_CMD_RESERVED_1F = 0x2001F;
constexpr uint32_t TPI_CMD_SET_USER_DATA = 0x20020;
constexpr uint32_t TPI_CMD_GET_USER_DATA = 0x20021;
constexpr uint32_t TPI_CMD_RESERVED_24 = 0x20024;
constexpr uint32_t TPI_CMD_SET_LABEL = 0x20025;
constexpr uint32_t TPI_CMD_GET_LABEL = 0x20026;
constexpr uint32_t TPI_CMD_GET_PROPERTY = 0x2002B;
constexpr uint32_t TPI_CMD_GET_ICON = 0x2002C;
constexpr uint32_t TPI_CMD_SET_INPUT_FORMAT = 0x2002F;
constexpr uint32_t TPI_CMD_GET_CURRENT_INPUT_FORMAT = 0x20030;
constexpr uint32_t TPI_CMD_GET_INPUT_FORMAT = 0x20031;
constexpr uint32_t TPI_CMD_SET_INPUT_STREAM = 0x20032;
constexpr uint32_t TPI_CMD_SET_OUTPUT_FORMAT = 0x20033;
constexpr uint32_t TPI_CMD_GET_CURRENT_OUTPUT_FORMAT = 0x20034;
constexpr uint32_t TPI_CMD_GET_OUTPUT_FORMAT = 0x20035;
constexpr uint32_t TPI_CMD_SET_OUTPUT_STREAM = 0x20036;
constexpr uint32_t TPI_CMD_GET_OUTPUT_STREAM = 0x20037;
constexpr uint32_t TPI_CMD_GET_INPUT_STREAM = 0x20039;

// Source commands.
constexpr uint32_t TPI_CMD_OPEN_SOURCE = 0x21002;
constexpr uint32_t TPI_CMD_GET_SOURCE_INFO = 0x21003;
constexpr uint32_t TPI_CMD_GET_STREAM_INFO = 0x21004;
constexpr uint32_t TPI_CMD_GET_FRAME = 0x21005;
constexpr uint32_t TPI_CMD_SET_IN_POINT = 0x21006;
constexpr uint32_t TPI_CMD_SET_OUT_POINT = 0x21007;
constexpr uint32_t TPI_CMD_SET_STATUS_CALLBACK = 0x21008;
constexpr uint32_t TPI_CMD_SET_SAMPLE_CALLBACK = 0x21009;
constexpr uint32_t TPI_CMD_PREVIEW_OPEN = 0x2100A;
constexpr uint32_t TPI_CMD_PREVIEW_SHOW_FRAME = 0x2100B;
constexpr uint32_t TPI_CMD_PREVIEW_STOP = 0x2100C;
constexpr uint32_t TPI_CMD_PREVIEW_SEEK = 0x2100D;
constexpr uint32_t TPI_CMD_PREVIEW_GET_POSITION = 0x2100E;
constexpr uint32_t TPI_CMD_PREVIEW_CLOSE = 0x2100F;
constexpr uint32_t TPI_CMD_PREVIEW_SET_WINDOW = 0x21010;
constexpr uint32_t TPI_CMD_RESERVED_21011 = 0x21011;
constexpr uint32_t TPI_CMD_RESERVED_21012 = 0x21012;
constexpr uint32_t TPI_CMD_RESERVED_21013 = 0x21013;
constexpr uint32_t TPI_CMD_RESERVED_21014 = 0x21014;
constexpr uint32_t TPI_CMD_ADD_MARKER = 0x21015;
constexpr uint32_t TPI_CMD_GET_MARKER = 0x21016;
constexpr uint32_t TPI_CMD_GET_MARKER_NAME = 0x21017;

// Destination commands.
constexpr uint32_t TPI_CMD_GET_TARGET_INFO = 0x22002;
constexpr uint32_t TPI_CMD_GET_TARGET_STREAM_INFO = 0x22003;
constexpr uint32_t TPI_CMD_DST_SET_STATUS_CALLBACK = 0x22004;
constexpr uint32_t TPI_CMD_DST_SET_SAMPLE_CALLBACK = 0x22005;
constexpr uint32_t TPI_CMD_SET_DURATION = 0x22006;
constexpr uint32_t TPI_CMD_ADD_OUTPUT_FILE = 0x22007;
constexpr uint32_t TPI_CMD_CLEAR_OUTPUT_FILES = 0x22008;
constexpr uint32_t TPI_CMD_SELECT_OUTPUT = 0x22009;
constexpr uint32_t TPI_CMD_FIRST_OUTPUT_FILE = 0x2200A;
constexpr uint32_t TPI_CMD_NEXT_OUTPUT_FILE = 0x2200B;
constexpr uint32_t TPI_CMD_GET_OUTPUT_DISPLAY_NAME = 0x2200C;
constexpr uint32_t TPI_CMD_SET_OUTPUT_FILE_NAME = 0x2200D;
constexpr uint32_t TPI_CMD_SET_FILE_OPTION = 0x2200E;
constexpr uint32_t TPI_CMD_SET_TARGET_PATH = 0x2200F;
constexpr uint32_t TPI_CMD_SET_BASE_FILE_NAME = 0x22010;
constexpr uint32_t TPI_CMD_RESERVED_22012 = 0x22012;
constexpr uint32_t TPI_CMD_RESERVED_22013 = 0x22013;
constexpr uint32_t TPI_CMD_RESERVED_22014 = 0x22014;
constexpr uint32_t TPI_CMD_SET_START_TIME_CODE = 0x22015;

// Callback and hook setters either base answers.
constexpr uint32_t TPI_CMD_AUX_SET_SAMPLE_CALLBACK = 0x23015;
constexpr uint32_t TPI_CMD_AUX_SET_STATUS_CALLBACK = 0x23016;
constexpr uint32_t TPI_CMD_AUX_SET_STATUS_HOOK = 0x23017;
constexpr uint32_t TPI_CMD_AUX_SET_SAMPLE_HOOK = 0x23018;
constexpr uint32_t TPI_CMD_AUX_SET_CALLBACKS = 0x23019;
constexpr uint32_t TPI_CMD_AUX_SET_PATH = 0x2301A;

// Properties.
constexpr uint32_t TPI_PROP_TIMECODE_OFFSET = 0x80003018;

// Host service selectors, in the order the plug-in fetches them at initialisation.
constexpr uint32_t TPI_SVC_SAMPLE = 0x20000;
constexpr uint32_t TPI_SVC_NOTIFY = 0x20001;
constexpr uint32_t TPI_SVC_GET_CONFIG_VALUE = 0x20002;
constexpr uint32_t TPI_SVC_GET_CONFIG_STRING = 0x20003;
constexpr uint32_t TPI_SVC_RESERVED_A = 0x2000A;
constexpr uint32_t TPI_SVC_RESERVED_4 = 0x20004;
constexpr uint32_t TPI_SVC_RESERVED_5 = 0x20005;
constexpr uint32_t TPI_SVC_RESERVED_6 = 0x20006;
constexpr uint32_t TPI_SVC_RESERVED_7 = 0x20007;
constexpr uint32_t TPI_SVC_RESERVED_8 = 0x20008;
constexpr uint32_t TPI_SVC_RESERVED_9 = 0x20009;
constexpr size_t TPI_SERVICE_COUNT = 11;
constexpr uint32_t kTPIServiceSelectors[TPI_SERVICE_COUNT] = {TPI_SVC_SAMPLE,
                                                              TPI_SVC_NOTIFY,
                                                              TPI_SVC_GET_CONFIG_VALUE,
                                                              TPI_SVC_RESERVED_A,
                                                              TPI_SVC_GET_CONFIG_STRING,
                                                              TPI_SVC_RESERVED_4,
                                                              TPI_SVC_RESERVED_5,
                                                              TPI_SVC_RESERVED_6,
                                                              TPI_SVC_RESERVED_7,
                                                              TPI_SVC_RESERVED_8,
                                                              TPI_SVC_RESERVED_9};

// Sample service codes.
constexpr int TPI_SAMPLE_CLONE = 34;
constexpr int TPI_SAMPLE_ALLOCATE = 35;
constexpr int TPI_SAMPLE_RELEASE = 36;

// Notifications and queries of the notify service.
constexpr int TPI_HOST_PARENT_WINDOW = 0x1F423;
constexpr int TPI_HOST_OUTPUT_FILE_DONE = 0x1F424;
constexpr int TPI_HOST_OUTPUT_FILE_ADDED = 0x1F425;
constexpr int TPI_HOST_REFRESH_CONFIG = 0x1F427;
// A warning for the conversion log; the argument is a NUL-terminated text, valid for the call.
constexpr int TPI_HOST_WARNING = 0x1F428;

// Configuration ids.
constexpr int TPI_CFGVAL_4060 = 0x4060;
constexpr int TPI_CFGCHAR_PLUGINREGKEY = 0x40A0;    // 520 bytes
constexpr int TPI_CFGCHAR_SETTINGSREGKEY = 0x40A1;  // 520 bytes
constexpr int TPI_CFGCHAR_PLUGINDIR = 0x40F8;       // 260 bytes
constexpr int TPI_CFGVAL_4103 = 0x4103;
constexpr int TPI_CFGVAL_4106 = 0x4106;
constexpr int TPI_CFGCHAR_4129 = 0x4129;
constexpr int TPI_CFGCHAR_4130 = 0x4130;
constexpr int TPI_CFGBOOL_OWNAC3DECODER = 0x4135;
constexpr int TPI_CFGBOOL_4136 = 0x4136;
constexpr int TPI_CFGBOOL_4137 = 0x4137;
constexpr int TPI_CFGBOOL_DROPFRAMEDISPLAY = 0x4141;
constexpr int TPI_CFGVAL_4148 = 0x4148;
constexpr int TPI_CFGBOOL_4168 = 0x4168;
constexpr int TPI_CFGVAL_4171 = 0x4171;

// Delivery status types of the host status function.
constexpr int TPI_STATUS_STREAM_END = 1;
constexpr int TPI_STATUS_FINISHED = 2;
constexpr int TPI_STATUS_ERROR = 3;

// Fixed text sizes at the interface.
constexpr size_t TPI_MAX_PATH = 260;
constexpr size_t TPI_REGKEY_SIZE = 520;

struct TPISample;

// Host service functions; the first argument is always the host context of TPIHostInit.
using TPIServiceProc = void (*)();
using TPIGetServiceFn = TPIServiceProc (*)(uint32_t selector);
using TPISampleServiceFn = int (*)(uintptr_t context, int code, uintptr_t a, uintptr_t b);
using TPINotifyServiceFn = intptr_t (*)(uintptr_t context, int id, uintptr_t argument);
using TPIConfigValueFn = int (*)(uintptr_t context, int id, int32_t* value);
using TPIConfigStringFn = int (*)(uintptr_t context, int id, char* buffer, uint32_t size);

// The engine's delivery callbacks of a source instance.
using TPIHostSampleFn = int (*)(TPISample* sample, uintptr_t context);
using TPIHostStatusFn = int (*)(int type, int index, uintptr_t context);
// A destination's sample function: stream 0 video (the host supplies the sample), 1 audio
// (the caller passes a sample it allocated and the host fills it).
using TPIDstSampleFn = int (*)(int stream, TPISample** sample, uintptr_t context);

// Given with TPI_CMD_INITIALIZE.
struct TPIHostInit {
  uintptr_t reserved0;  // copied, not read
  TPIGetServiceFn GetService;
  uintptr_t reserved2;  // copied, not read
  uintptr_t context;    // first argument of every host service call
  uint32_t version;     // must be TPI_HOST_VERSION
};

struct TPIGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(TPIGuid) == 16);

struct TPIPluginInfo {
  uint32_t kind;
  uint32_t version;
  uint32_t reserved;
  uint32_t flags;
  TPIGuid guid;
};
static_assert(sizeof(TPIPluginInfo) == 32);
static_assert(offsetof(TPIPluginInfo, guid) == 16);

// Three caller buffers of 8-bit text, each given as size then pointer.
struct TPIPluginNames {
  uint32_t name_size;
  char* name;
  uint32_t extensions_size;
  char* extensions;
  uint32_t description_size;
  char* description;
};

struct TPIQuery {
  int32_t words[4];
};
static_assert(sizeof(TPIQuery) == 16);

class CTPIInstance;

// The export of every plug-in module.
extern "C" int TPIExecute(uintptr_t instance, uint32_t command, uintptr_t p1, uintptr_t p2);
using TPIExecuteFn = int (*)(uintptr_t instance, uint32_t command, uintptr_t p1, uintptr_t p2);
