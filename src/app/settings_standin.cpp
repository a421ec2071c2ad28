// TEMPORARY stand-in until the settings branch merges.
#include "app/settings.h"
#include "base/error.h"
namespace bv { AppSettings load_app_settings(DatabaseState&) { fail_text("settings store not merged yet"); } }
