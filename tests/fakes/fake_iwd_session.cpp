/*
 * Runs the fake iwd for one scenario in a temporary folder, or only writes its D-Bus activation
 * file there. The reader methods then parse the transcript the fake writes beside the scenario.
 */
#include "tests/fakes/fake_iwd_session.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace zox {

FakeIwdSession::FakeIwdSession(const std::string& scenario, Start start) {
  char dir[] = "/tmp/zox-iwd.XXXXXX";
  // If the folder cannot be made, dir_ stays empty and ready_ stays false.
  if (::mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  std::ofstream(dir_ + "/scenario") << scenario;
  if (start == Start::on_call) {
    std::ofstream service(dir_ + "/net.connman.iwd.service");
    service << "[D-BUS Service]\nName=net.connman.iwd\nExec=" << built_program("fake-iwd") << ' ' << dir_
            << "/scenario " << dir_ << "/transcript\n";
    // In on_call mode, ready means only that the activation file was written.
    ready_ = service.good();
    return;
  }
  auto started = TestProcess::start({built_program("fake-iwd"), dir_ + "/scenario", dir_ + "/transcript"});
  if (!started) return;
  process_.emplace(std::move(*started));
  // The fake's first stdout line signals it owns the name. The wait gives up after 10 seconds.
  ready_ = process_->wait_for_stdout_lines(1, 10'000);
}

FakeIwdSession::~FakeIwdSession() {
  process_.reset();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::vector<std::string> FakeIwdSession::lines() const {
  std::ifstream in(dir_ + "/transcript");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::pair<long, std::string>> FakeIwdSession::calls() const {
  std::vector<std::pair<long, std::string>> out;
  for (const std::string& line : lines()) {
    auto call = line.find(" call=");
    if (call == std::string::npos) continue;
    call += 6;
    // Skips the first five characters and parses the milliseconds that follow. The member runs
    // from after " call=" to the next space, or to the end when find gives npos.
    out.emplace_back(std::stol(line.substr(5)), line.substr(call, line.find(' ', call) - call));
  }
  return out;
}

size_t FakeIwdSession::count(std::string_view member) const {
  size_t n = 0;
  // Each exact match adds one, since the bool converts to 0 or 1.
  for (const auto& [ms, call] : calls()) n += call == member;
  return n;
}

}  // namespace zox
