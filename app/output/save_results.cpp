#include "app/window/transcriber_app.h"

namespace app {

void TranscriberApp::_save_results() {}

}  // namespace app
