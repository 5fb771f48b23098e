// The program: the GTK backend and the desktop application on it.
#include <iostream>
#include <string>
#include <vector>

#include "gtk_backend.hpp"
#include "main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto platform = quor_app::gtk::open();
  if (!platform) {
    std::cerr << "quor-desktop: " << platform.error().message() << "\n";
    return 1;
  }
  return quor_app::main::run(**platform, args);
}
