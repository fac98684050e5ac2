// The program's texts, by number.
#include "tv3app/strings.h"

#include "platform/resources.h"

namespace tv3app {

namespace {

using platform::resources::StringEntry;

const StringEntry kStrings[] = {
    {IDS_APP_TITLE, "Veltrane Transvue 3"},
    {IDS_IDLE, "Ready"},
    {IDS_OLE_INIT_FAILED, "The system libraries could not be initialised."},
    {IDS_PAGE_SOURCES, "Sources"},
    {IDS_PAGE_TARGETS, "Targets"},
    {IDS_PAGE_CONVERT, "Conversion"},
    {IDS_CANNOT_OPEN_FILE, "The file cannot be opened."},
    {IDS_VERSION, "Version %s"},
    {IDS_QUEUE, "Queue"},
    {IDS_ENGINE_MISSING,
     "Transvue 3 cannot start: the conversion engine is missing or its installation failed, or "
     "software the engine needs is missing or too old."},
    {IDS_PRESS_START, "Press Start to convert."},
    {IDS_LENGTH, "Length"},
    {IDS_OPEN_FOLDER_FAILED, "The folder cannot be opened."},
    {IDS_CANNOT_START_APP, "The application cannot be started."},
    {IDS_NO_MEMORY, "Not enough memory."},
    {IDS_PAUSE_FAILED, "The conversion could not be paused or resumed."},
    {IDS_UNKNOWN_ERROR, "An error of no known cause occurred."},
    {IDS_CONVERTING, "Converting"},
    {IDS_CANNOT_READ_FILE, "The file cannot be read."},
    {IDS_PLUGIN_FAILED, "The plug-in cannot be opened."},
    {IDS_DROPLET_FAILED, "The droplet cannot be read."},
    {IDS_PROJECT_FILE, "Transvue 3 Project"},
    {IDS_SAVE_PROJECT, "Do you want to save the current project?"},
    {IDS_SOURCE_COUNT, "Sources: %d"},
    {IDS_TARGET_COUNT, "Targets: %d"},
    {IDS_STITCHED_LENGTH, "Length: %s"},
    {IDS_SAVE_ON_EXIT, "Do you want to save this project?"},
    {IDS_ACKNOWLEDGEMENTS, "Transvue 3 uses FFmpeg, LAME, libdvdread, libxml2, zlib and Cairo."},
    {IDS_FORMAT_RATE, "%3.2f fps, %ld frames"},
    {IDS_FORMAT_FULL, "%ldx%ld, %3.2f fps, %ld frames"},
    {IDS_FORMAT_SIZE, "%ldx%ld"},
    {IDS_WIZARD_ONE_SOURCE,
     "The wizard can take only one source. Do you want to open the full program instead?"},
    {IDS_LOADING_PROGRAM, "Initialising %s"},
    {IDS_LOADING_LIBRARIES, "Loading the libraries"},
    {IDS_LOADING_PLUGINS, "Loading the plug-ins"},
    {IDS_TARGET_FILE_FAILED, "Creating the target file failed."},
    {IDS_MODULE, "Module"},
    {IDS_MODULE_INFO, "Module information"},
    {IDS_SETTINGS_BACK, "Use settings"},
    {IDS_STOPPING, "Stopping after the current file ..."},
    {IDS_FARM_MONITOR, "Farm monitor"},
    {IDS_FARM_WATCH_FOLDER, "Watch folders"},
    {IDS_NOT_AVAILABLE_YET, "%s is not available yet."},
    {IDS_TARGETDIR_UNUSABLE, "The target folder %s cannot be used: %s."},
    {IDS_LOG_UNUSABLE, "The log file %s cannot be written: %s."},
    {IDS_NAME_NOT_UTF8, "The name %s cannot be used: it is not UTF-8 text."},
    {IDS_ENDED_EARLY, "The conversion ended before the end; this output is not complete: %s"},
    {IDS_STOPPED_BY_SIGNAL, "Stopped: the program was asked to end (%s)."},
    {IDS_STOP_TO_CLOSE,
     "A conversion is running. Do you want to stop it and close Transvue 3?\n\nThe files "
     "being written will not be complete."},
    {IDS_WIZARD_NEEDS_USER, "The wizard needs a user at a display, and %s."},
    // The buttons of the wizard's sheet.
    {61245, "Next >>"},
    {61246, "<< Back"},
    {61247, "Cancel"},
};

const platform::resources::StringTableRegistrar kRegistrar(&kStrings,
                                                           platform::resources::kLanguageDefault,
                                                           kStrings);

}  // namespace

std::string LoadText(uint32_t id) {
  return platform::resources::LoadString(platform::resources::ModuleOf(&kStrings), id)
      .value_or(std::string());
}

}  // namespace tv3app
