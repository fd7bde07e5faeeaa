// deps: PkgConfig::SYSTEMD
// fake-iwd: stands in for iwd on the system bus (DBUS_SYSTEM_BUS_ADDRESS, or
// DBUS_STARTER_ADDRESS when the bus started it on a call, as it starts iwd).
// It owns net.connman.iwd, serves the object tree a scenario file describes
// and writes one transcript line per call it receives. Usage:
//   fake-iwd SCENARIO TRANSCRIPT
// It prints "ready" once it owns the name and runs until it is killed.
//
// Scenario lines (words separated by blanks, "#" starts a comment):
//   adapter PATH powered=BOOL
//   device PATH adapter=PATH powered=BOOL [name=TEXT] [address=TEXT]
//          [station] [state=TEXT] [scanning=BOOL]
//   network PATH [device=PATH] [name=TEXT | name_hex=HEX] [type=TEXT]
//           [signal=N] [no_object] [not_ordered]
//   scan_busy N        the next N Scan calls fail with net.connman.iwd.Busy
//   scanning_polls N   after a Scan, "Scanning" reads true N times
//   get_fails NAME [N] GetManagedObjects fails with the error NAME (the
//                      first N calls only, as iwd answers before it has
//                      registered its objects; every call without N)
//   station_late N     the first N trees GetManagedObjects returns lack
//                      every Station interface, as an iwd just started
//                      lists its devices before it made their stations
//   devices_late N     the first N trees lack every Adapter, Device and
//                      Station interface, as iwd 3.12 answers as soon as it
//                      took its name, before it found its radios
//   connected PATH     the network PATH is joined from the start: its
//                      station is connected to it, as after a join earlier
//                      in the session
//   register_fails NAME     RegisterAgent fails with the error NAME
//   unregister_fails N      the next N UnregisterAgent calls fail
//   connect PATH [reply=ok|fail|none] [connected_to=PATH] [steps=STEP,...]
//           [writes=FILE,...]
//           what Connect on the network PATH does: first the steps, in
//           order, then the reply (default ok). A reply ok marks the
//           network's station connected to it (or to connected_to) and,
//           as iwd stores a network's profile once it joined, first writes
//           each FILE (an absolute path; root-owned, mode 0600).
//           Steps: ask (RequestPassphrase of PATH to the registered agent),
//           ask:OTHER (the same for the path OTHER), cancel, release,
//           intruder (busctl, another client, asks the agent for PATH),
//           tree (busctl lists the agent's objects).
// Networks are listed by GetOrderedNetworks in the order of their lines;
// no_object leaves a network out of the object tree, not_ordered out of the
// list.
//
// Transcript lines: "t_ms=N call=INTERFACE.MEMBER path=PATH sig=SIGNATURE"
// for each call received, and for each step of a Connect
// "t_ms=N agent=MEMBER path=PATH answer=passphrase:TEXT|error:NAME",
// "t_ms=N intruder status=N output=TEXT" or "t_ms=N tree agent=yes|no".

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Property {
  std::string name;
  char type;  // 's', 'o' or 'b'
  std::string text;
  bool flag = false;
};

struct Interface {
  std::string name;
  std::vector<Property> properties;
};

struct Object {
  std::string path;
  std::vector<Interface> interfaces;
  Interface* find(const std::string& name) {
    for (auto& interface : interfaces)
      if (interface.name == name) return &interface;
    return nullptr;
  }
};

struct Ordered {
  std::string path;
  int16_t signal;
};

struct ConnectScript {
  std::string path;
  std::string reply = "ok";
  std::string connected_to;
  std::vector<std::string> steps;
  std::vector<std::string> writes;
};

struct Scenario {
  std::vector<Object> objects;
  std::vector<ConnectScript> connects;
  std::string register_fails;
  int unregister_fails = 0;
  std::vector<Ordered> ordered;
  int scan_busy = 0;
  int scanning_polls = 0;
  std::string get_fails;
  int get_fails_left = -1;  // -1: every call
  int station_late = 0;
  int devices_late = 0;
  std::vector<std::string> connected;
};

Scenario g_scenario;
std::string g_agent_owner;  // unique name of the registered agent's client
int g_scanning_left = 0;
FILE* g_transcript = nullptr;
timespec g_start{};

long elapsed_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - g_start.tv_sec) * 1000 + (now.tv_nsec - g_start.tv_nsec) / 1'000'000;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

bool load(const char* path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind)) continue;
    if (kind == "scan_busy") {
      words >> g_scenario.scan_busy;
      continue;
    }
    if (kind == "scanning_polls") {
      words >> g_scenario.scanning_polls;
      continue;
    }
    if (kind == "get_fails") {
      words >> g_scenario.get_fails;
      if (!(words >> g_scenario.get_fails_left)) g_scenario.get_fails_left = -1;
      continue;
    }
    if (kind == "station_late") {
      words >> g_scenario.station_late;
      continue;
    }
    if (kind == "devices_late") {
      words >> g_scenario.devices_late;
      continue;
    }
    if (kind == "connected") {
      std::string path;
      words >> path;
      g_scenario.connected.push_back(path);
      continue;
    }
    if (kind == "register_fails") {
      words >> g_scenario.register_fails;
      continue;
    }
    if (kind == "unregister_fails") {
      words >> g_scenario.unregister_fails;
      continue;
    }
    if (kind == "connect") {
      ConnectScript script;
      words >> script.path;
      std::string word;
      while (words >> word) {
        auto eq = word.find('=');
        std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
        if (key == "reply") script.reply = value;
        if (key == "connected_to") script.connected_to = value;
        if (key == "steps" || key == "writes") {
          std::istringstream items(value);
          std::string item;
          while (std::getline(items, item, ',')) (key == "steps" ? script.steps : script.writes).push_back(item);
        }
      }
      g_scenario.connects.push_back(script);
      continue;
    }
    Object object;
    words >> object.path;
    std::vector<std::pair<std::string, std::string>> keys;
    bool station = false, no_object = false, not_ordered = false;
    std::string word;
    while (words >> word) {
      auto eq = word.find('=');
      if (eq == std::string::npos) {
        station |= word == "station";
        no_object |= word == "no_object";
        not_ordered |= word == "not_ordered";
        continue;
      }
      keys.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    auto text = [](Interface& to, const std::string& name, char type, const std::string& value) {
      to.properties.push_back({name, type, value, false});
    };
    auto boolean = [](Interface& to, const std::string& name, const std::string& value) {
      to.properties.push_back({name, 'b', "", value == "true"});
    };
    if (kind == "adapter") {
      Interface adapter{"net.connman.iwd.Adapter", {}};
      for (auto& [k, v] : keys)
        if (k == "powered") boolean(adapter, "Powered", v);
      object.interfaces.push_back(adapter);
    } else if (kind == "device") {
      Interface device{"net.connman.iwd.Device", {}};
      Interface st{"net.connman.iwd.Station", {}};
      for (auto& [k, v] : keys) {
        if (k == "powered") boolean(device, "Powered", v);
        if (k == "adapter") text(device, "Adapter", 'o', v);
        if (k == "name") text(device, "Name", 's', v);
        if (k == "address") text(device, "Address", 's', v);
        if (k == "state") text(st, "State", 's', v);
        if (k == "scanning") boolean(st, "Scanning", v);
      }
      object.interfaces.push_back(device);
      if (station) object.interfaces.push_back(st);
    } else if (kind == "network") {
      Interface network{"net.connman.iwd.Network", {}};
      int signal = -6000;
      for (auto& [k, v] : keys) {
        if (k == "device") text(network, "Device", 'o', v);
        if (k == "name") text(network, "Name", 's', v);
        if (k == "name_hex") text(network, "Name", 's', from_hex(v));
        if (k == "type") text(network, "Type", 's', v);
        if (k == "signal") signal = std::stoi(v);
      }
      boolean(network, "Connected", "false");
      object.interfaces.push_back(network);
      if (!not_ordered) g_scenario.ordered.push_back({object.path, static_cast<int16_t>(signal)});
      if (no_object) continue;
    } else {
      std::fprintf(stderr, "fake-iwd: unknown scenario line: %s\n", line.c_str());
      return false;
    }
    g_scenario.objects.push_back(std::move(object));
  }
  return true;
}

Object* find_object(const std::string& path) {
  for (auto& object : g_scenario.objects)
    if (object.path == path) return &object;
  return nullptr;
}

int append_property(sd_bus_message* reply, const Property& p) {
  int r = sd_bus_message_open_container(reply, 'e', "sv");
  if (r < 0) return r;
  if ((r = sd_bus_message_append_basic(reply, 's', p.name.c_str())) < 0) return r;
  const char signature[2] = {p.type, '\0'};
  if ((r = sd_bus_message_open_container(reply, 'v', signature)) < 0) return r;
  if (p.type == 'b') {
    int flag = p.flag;
    r = sd_bus_message_append_basic(reply, 'b', &flag);
  } else {
    r = sd_bus_message_append_basic(reply, p.type, p.text.c_str());
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_close_container(reply)) < 0) return r;
  return sd_bus_message_close_container(reply);
}

int reply_managed_objects(sd_bus_message* call) {
  if (!g_scenario.get_fails.empty() && g_scenario.get_fails_left != 0) {
    if (g_scenario.get_fails_left > 0) --g_scenario.get_fails_left;
    return sd_bus_reply_method_errorf(call, g_scenario.get_fails.c_str(), "scripted failure");
  }
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "{oa{sa{sv}}}");
  const bool without_devices = g_scenario.devices_late > 0;
  if (without_devices) --g_scenario.devices_late;
  const bool without_stations = without_devices || g_scenario.station_late > 0;
  if (!without_devices && without_stations) --g_scenario.station_late;
  for (const auto& object : g_scenario.objects) {
    if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "oa{sa{sv}}");
    if (r >= 0) r = sd_bus_message_append_basic(reply, 'o', object.path.c_str());
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sa{sv}}");
    for (const auto& interface : object.interfaces) {
      if (without_stations && interface.name == "net.connman.iwd.Station") continue;
      if (without_devices && (interface.name == "net.connman.iwd.Adapter" || interface.name == "net.connman.iwd.Device"))
        continue;
      if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "sa{sv}");
      if (r >= 0) r = sd_bus_message_append_basic(reply, 's', interface.name.c_str());
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sv}");
      for (const auto& p : interface.properties)
        if (r >= 0) r = append_property(reply, p);
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

int reply_ordered_networks(sd_bus_message* call) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "(on)");
  for (const auto& network : g_scenario.ordered)
    if (r >= 0) r = sd_bus_message_append(reply, "(on)", network.path.c_str(), network.signal);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

void set_property(Object& object, const std::string& interface_name, const Property& value) {
  Interface* interface = object.find(interface_name);
  if (interface == nullptr) {
    object.interfaces.push_back({interface_name, {}});
    interface = &object.interfaces.back();
  }
  for (auto& p : interface->properties)
    if (p.name == value.name) {
      p = value;
      return;
    }
  interface->properties.push_back(value);
}

// The network PATH is joined: it reads Connected and its station reads
// connected to `station_sees`.
void mark_connected(const std::string& path, const std::string& station_sees) {
  Object* network = find_object(path);
  if (network == nullptr) return;
  std::string station_path;
  for (const auto& p : network->find("net.connman.iwd.Network")->properties)
    if (p.name == "Device") station_path = p.text;
  set_property(*network, "net.connman.iwd.Network", {"Connected", 'b', "", true});
  if (Object* station = find_object(station_path)) {
    set_property(*station, "net.connman.iwd.Station", {"State", 's', "connected"});
    set_property(*station, "net.connman.iwd.Station", {"ConnectedNetwork", 'o', station_sees});
  }
}

// Runs a program and returns its exit status and its output, both streams.
int run_program(const std::vector<std::string>& argv, std::string& output) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (char& c : output)
    if (c == '\n') c = ' ';
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ask_agent(sd_bus* bus, const std::string& network) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, g_agent_owner.c_str(), "/net/connman/iwd/zox_agent", "net.connman.iwd.Agent",
                             "RequestPassphrase", &error, &reply, "o", network.c_str());
  std::string answer;
  if (r >= 0) {
    const char* text = nullptr;
    sd_bus_message_read(reply, "s", &text);
    answer = std::string("passphrase:") + (text ? text : "");
  } else {
    answer = std::string("error:") + (error.name ? error.name : "none") + ":" + (error.message ? error.message : "");
  }
  std::fprintf(g_transcript, "t_ms=%ld agent=RequestPassphrase path=%s answer=%s\n", elapsed_ms(), network.c_str(),
               answer.c_str());
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

void tell_agent(sd_bus* bus, const char* member) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = std::string(member) == "Cancel"
              ? sd_bus_call_method(bus, g_agent_owner.c_str(), "/net/connman/iwd/zox_agent", "net.connman.iwd.Agent",
                                   member, &error, nullptr, "s", "user-canceled")
              : sd_bus_call_method(bus, g_agent_owner.c_str(), "/net/connman/iwd/zox_agent", "net.connman.iwd.Agent",
                                   member, &error, nullptr, "");
  std::fprintf(g_transcript, "t_ms=%ld agent=%s path=- answer=%s\n", elapsed_ms(), member,
               r >= 0 ? "ok" : (std::string("error:") + (error.name ? error.name : "none")).c_str());
  sd_bus_error_free(&error);
}

int run_connect(sd_bus_message* m, const std::string& path) {
  const ConnectScript* script = nullptr;
  for (const auto& candidate : g_scenario.connects)
    if (candidate.path == path) script = &candidate;
  ConnectScript fallback{path};
  if (script == nullptr) script = &fallback;
  sd_bus* bus = sd_bus_message_get_bus(m);
  for (const std::string& step : script->steps) {
    if (step == "ask") ask_agent(bus, path);
    else if (step.starts_with("ask:")) ask_agent(bus, step.substr(4));
    else if (step == "cancel") tell_agent(bus, "Cancel");
    else if (step == "release") tell_agent(bus, "Release");
    else if (step == "intruder") {
      std::string output;
      int status = run_program({"/usr/bin/busctl", "--system", "call", g_agent_owner, "/net/connman/iwd/zox_agent",
                                "net.connman.iwd.Agent", "RequestPassphrase", "o", path},
                               output);
      std::fprintf(g_transcript, "t_ms=%ld intruder status=%d output=%s\n", elapsed_ms(), status, output.c_str());
    } else if (step == "tree") {
      std::string output;
      run_program({"/usr/bin/busctl", "--system", "tree", "--list", g_agent_owner}, output);
      bool seen = output.find("/net/connman/iwd/zox_agent") != std::string::npos;
      std::fprintf(g_transcript, "t_ms=%ld tree agent=%s\n", elapsed_ms(), seen ? "yes" : "no");
    }
    std::fflush(g_transcript);
  }
  if (script->reply == "none") return 1;  // never answered
  if (script->reply == "fail") return sd_bus_reply_method_errorf(m, "net.connman.iwd.Failed", "Operation failed");
  for (const std::string& file : script->writes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    static constexpr char kProfile[] = "[Settings]\nAutoConnect=true\n";
    ssize_t written = ::write(fd, kProfile, sizeof kProfile - 1);
    std::fprintf(g_transcript, "t_ms=%ld wrote=%s bytes=%zd\n", elapsed_ms(), file.c_str(), written);
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  mark_connected(path, script->connected_to.empty() ? path : script->connected_to);
  return sd_bus_reply_method_return(m, "");
}

int on_message(sd_bus_message* m, void*, sd_bus_error*) {
  if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0) return 0;
  std::string path = sd_bus_message_get_path(m);
  std::string interface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
  std::string member = sd_bus_message_get_member(m);
  const char* signature = sd_bus_message_get_signature(m, 1);
  std::fprintf(g_transcript, "t_ms=%ld call=%s.%s path=%s sig=%s\n", elapsed_ms(), interface.c_str(),
               member.c_str(), path.c_str(), signature ? signature : "");
  std::fflush(g_transcript);

  if (interface == "org.freedesktop.DBus.ObjectManager" && member == "GetManagedObjects" && path == "/")
    return reply_managed_objects(m);
  if (interface == "net.connman.iwd.AgentManager" && path == "/net/connman/iwd") {
    if (member == "RegisterAgent") {
      if (!g_scenario.register_fails.empty())
        return sd_bus_reply_method_errorf(m, g_scenario.register_fails.c_str(), "scripted failure");
      g_agent_owner = sd_bus_message_get_sender(m);
      return sd_bus_reply_method_return(m, "");
    }
    if (member == "UnregisterAgent") {
      if (g_scenario.unregister_fails > 0) {
        --g_scenario.unregister_fails;
        return sd_bus_reply_method_errorf(m, "net.connman.iwd.Failed", "scripted failure");
      }
      if (g_agent_owner.empty()) return sd_bus_reply_method_errorf(m, "net.connman.iwd.NotFound", "no agent");
      g_agent_owner.clear();
      return sd_bus_reply_method_return(m, "");
    }
  }
  Object* object = find_object(path);
  if (object == nullptr) return sd_bus_reply_method_errorf(m, "net.connman.iwd.NotFound", "no such object");
  if (interface == "net.connman.iwd.Station" && object->find(interface) != nullptr) {
    if (member == "Scan") {
      if (g_scenario.scan_busy > 0) {
        --g_scenario.scan_busy;
        return sd_bus_reply_method_errorf(m, "net.connman.iwd.Busy", "Operation already in progress");
      }
      g_scanning_left = g_scenario.scanning_polls;
      return sd_bus_reply_method_return(m, "");
    }
    if (member == "GetOrderedNetworks") return reply_ordered_networks(m);
    if (member == "Disconnect") return sd_bus_reply_method_return(m, "");
  }
  if (interface == "net.connman.iwd.Network" && member == "Connect" && object->find(interface) != nullptr)
    return run_connect(m, path);
  if (interface == "org.freedesktop.DBus.Properties" && member == "Get") {
    const char* wanted_interface = nullptr;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "ss", &wanted_interface, &name);
    if (r < 0) return r;
    if (std::string(wanted_interface) == "net.connman.iwd.Station" && std::string(name) == "Scanning") {
      bool scanning = g_scanning_left > 0;
      if (scanning) --g_scanning_left;
      return sd_bus_reply_method_return(m, "v", "b", scanning);
    }
    if (Interface* found = object->find(wanted_interface)) {
      for (const auto& p : found->properties) {
        if (p.name != name) continue;
        if (p.type == 'b') return sd_bus_reply_method_return(m, "v", "b", p.flag);
        const char signature[2] = {p.type, '\0'};
        return sd_bus_reply_method_return(m, "v", signature, p.text.c_str());
      }
    }
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
  }
  return sd_bus_reply_method_errorf(m, "net.connman.iwd.NotSupported", "not supported");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake-iwd SCENARIO TRANSCRIPT\n");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &g_start);
  if (!load(argv[1])) return 2;
  for (const std::string& path : g_scenario.connected) mark_connected(path, path);
  g_transcript = std::fopen(argv[2], "w");
  if (g_transcript == nullptr) return 2;
  // Started by the bus, it finds the bus in the starter's address.
  if (const char* starter = std::getenv("DBUS_STARTER_ADDRESS"); starter != nullptr)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", starter, 1);
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0 || sd_bus_add_fallback(bus, nullptr, "/", on_message, nullptr) < 0 ||
      sd_bus_request_name(bus, "net.connman.iwd", 0) < 0) {
    std::fprintf(stderr, "fake-iwd: cannot serve on the system bus\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
