// The program: the GTK backend and the desktop application on it.
#include <iostream>
#include <string>
#include <vector>

#include "gtk_backend.hpp"
#include "main.hpp"
#include "quor_sys/sentinel.hpp"

int main(int argc, char** argv) {
  // First, while no thread runs yet: what the folders' commands start is ended by it
  // should the program end without its quit sequence (killed, crashed).
  if (auto err = quor_sys::sentinel::start())
    std::cerr << "quor-desktop: 앱이 갑자기 끝날 때 명령을 끝낼 감시 프로세스를 띄우지 못했습니다: " << err.message() << "\n";
  // What the commands leave behind comes to us (and so is known as theirs however it
  // hides); a watching process that is killed is replaced.
  if (auto err = quor_sys::sentinel::adopt_orphans())
    std::cerr << "quor-desktop: 명령이 남긴 프로세스를 맡지 못합니다: " << err.message() << "\n";
  quor_sys::sentinel::keep_watching([](const std::string& line) { std::cerr << "quor-desktop: " + line + "\n"; });
  return quor_app::main::program(std::vector<std::string>(argv, argv + argc), [] { return quor_app::gtk::open(); });
}
