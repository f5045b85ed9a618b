#include "app/window/transcriber_app.h"

namespace app {

void TranscriberApp::_remember_correction() {}

void TranscriberApp::_show_dictionary() {}

}  // namespace app
