#include <iostream>
#include <string>
#include <vector>

#include "tools/transcribe/cli.h"
#include "tools/transcribe/interrupt.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include "transcriber_core/utf8_path.h"

#ifdef _WIN32
// Arguments as the system gives them (UTF-16), so any file name survives; output is UTF-8.
int wmain(int argc, wchar_t** argv) {
  SetConsoleOutputCP(CP_UTF8);
  tools::install_interrupt_handlers();
  const int status =
      tools::main_utf8(transcriber_core::utf8_arguments(argc, argv), std::cout, std::cerr);
  std::cout.flush();
  tools::interrupt_cleanup_done();
  return status;
}
#else
int main(int argc, char** argv) {
  tools::install_interrupt_handlers();
  return tools::main_utf8(transcriber_core::utf8_arguments(argc, argv), std::cout, std::cerr);
}
#endif
