// A stand-in audio engine for the engine host tests, started through the host's own
// spawn path. Scripted by its arguments:
//   fake_engine --engine [options]   behaves as an engine child process
//   fake_engine --host [engine args] runs a renderer-side engine host with itself as the
//                                    engine, prints the engine's pid and waits for ever
// Engine options:
//   --count-file=P     counts launches in P; the count picks the behaviour of --script
//   --script=B,B,...   behaviour per launch (the last one repeats):
//                        ok        ready, then serve requests
//                        fail      start-failed frame (--fail-message), exit code 1
//                        failhang  start-failed frame, then never reads, waits for ever
//                        die       exit code 3 at once, no frame
//                        never     no frame, never reads, waits for ever
//                        late:MS   ready after MS ms
//                        deaf      ready, then never reads, waits for ever
//                        slowexit  serve requests; after request 12 wait for ever
//   --log-file=P       appends "L<launch> <op> <detail>" for every request
//   --event-on=OP:BITS sends an event frame before the answer of request OP
//   --answer=OP:R      answers request OP with R (default 0)
//   --mute-op=OP       never answers request OP
//   --late-op=OP       answers request OP only when the next request has arrived (so
//                      after the host gave up waiting for it)
//   --die-on=OP        exit code 3 when request OP arrives, no answer
//   --oversize-on=OP   answers request OP with a header announcing 1 MiB + 1 byte
//   --status=S,P,D,DAC state, position, duration and DAC flag of the status answer
//   --fail-message=T   message of the start-failed frame (may be empty)
//   --memory=a,..,f,F  the six memory figures and the flags of the report
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/protocol.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "common/config/config.h"
#include "renderer/host/engine_host.h"

namespace {

struct Script {
  std::string count_file;
  std::vector<std::string> behaviours{"ok"};
  std::string log_file;
  std::map<int, uint32_t> event_on;
  std::map<int, int32_t> answers;
  std::map<int, bool> mute_ops;
  std::map<int, bool> late_ops;
  std::map<int, bool> die_on;
  std::map<int, bool> oversize_on;
  EngineStatus status;
  std::string fail_message = "The audio engine could not start - see the log.";
  MemoryReport memory{16384, 12000, 7854, 2048, 512, 1024, 0};
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

std::pair<int, std::string> op_value(const std::string& text) {
  const size_t colon = text.find(':');
  return {std::atoi(text.substr(0, colon).c_str()),
          colon == std::string::npos ? "" : text.substr(colon + 1)};
}

Script parse(int argc, char** argv) {
  Script s;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (key == "--count-file") s.count_file = value;
    if (key == "--script") s.behaviours = split(value, ',');
    if (key == "--log-file") s.log_file = value;
    if (key == "--fail-message") s.fail_message = value;
    if (key == "--event-on") {
      auto [op, v] = op_value(value);
      s.event_on[op] = static_cast<uint32_t>(std::stoul(v));
    }
    if (key == "--answer") {
      auto [op, v] = op_value(value);
      s.answers[op] = std::atoi(v.c_str());
    }
    if (key == "--mute-op") s.mute_ops[std::atoi(value.c_str())] = true;
    if (key == "--late-op") s.late_ops[std::atoi(value.c_str())] = true;
    if (key == "--die-on") s.die_on[std::atoi(value.c_str())] = true;
    if (key == "--oversize-on") s.oversize_on[std::atoi(value.c_str())] = true;
    if (key == "--status") {
      const std::vector<std::string> f = split(value, ',');
      if (f.size() == 4) {
        s.status.state = static_cast<uint32_t>(std::stoul(f[0]));
        s.status.positionMs = static_cast<uint32_t>(std::stoul(f[1]));
        s.status.durationMs = static_cast<uint32_t>(std::stoul(f[2]));
        s.status.dacPresent = static_cast<uint32_t>(std::stoul(f[3]));
      }
    }
    if (key == "--memory") {
      const std::vector<std::string> f = split(value, ',');
      uint32_t v[7] = {};
      for (size_t k = 0; k < f.size() && k < 7; ++k) v[k] = static_cast<uint32_t>(std::stoul(f[k]));
      s.memory = {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
    }
  }
  return s;
}

int next_launch(const std::string& count_file) {
  if (count_file.empty()) return 0;
  const int launch = std::atoi(platform::read_file(count_file).value_or("0").c_str());
  platform::write_file_replace(count_file, std::to_string(launch + 1),
                               platform::ReplaceMode::kReplaceOnly);
  return launch;
}

void note_request(const Script& s, int launch, int op, const std::string& payload) {
  if (s.log_file.empty()) return;
  std::string detail;
  if (op == 1 || op == 2) {
    const TrackRequest t = decode_track_request(payload);
    detail = t.address + "|" + t.contentType + "|" + std::to_string(t.durationMs);
  } else {
    PayloadReader in(payload);
    if (in.remaining() >= 4) detail = std::to_string(in.read_u32());
  }
  std::string text = platform::read_file(s.log_file).value_or("");
  text += "L" + std::to_string(launch) + " " + std::to_string(op) + " " + detail + "\n";
  platform::write_file_replace(s.log_file, text, platform::ReplaceMode::kReplaceOnly);
}

[[noreturn]] void wait_for_ever() {
  for (;;) platform::sleep_ms(1000);
}

int run_engine(int argc, char** argv) {
  const Script s = parse(argc, argv);
  const int launch = next_launch(s.count_file);
  const std::string behaviour =
      s.behaviours[std::min<size_t>(static_cast<size_t>(launch), s.behaviours.size() - 1)];
  const platform::PipeHandle in = platform::standard_input_handle();
  const platform::PipeHandle out = platform::standard_output_handle();
  // A line with CR LF, to be copied into the host's log without either.
  std::fprintf(stderr, "[fake] launch %d %s\r\n", launch, behaviour.c_str());
  std::fflush(stderr);

  if (behaviour == "die") return 3;
  if (behaviour == "never") wait_for_ever();
  if (behaviour == "fail" || behaviour == "failhang") {
    write_frame(out, kFrameStartFailed, encode_start_failed(s.memory, s.fail_message));
    if (behaviour == "failhang") wait_for_ever();
    return 1;
  }
  if (behaviour.rfind("late:", 0) == 0) platform::sleep_ms(std::stoul(behaviour.substr(5)));
  write_frame(out, kFrameReady, encode_memory_report(s.memory));
  if (behaviour == "deaf") wait_for_ever();

  std::string current;
  std::string held_answer;  // of a --late-op request
  for (;;) {
    EngineFrame frame;
    if (read_frame(in, &frame, -1) != 0) break;
    if (!held_answer.empty()) {
      write_frame(out, kFrameAnswer, held_answer);
      held_answer.clear();
    }
    const int op = frame.type;
    note_request(s, launch, op, frame.payload);
    if (s.die_on.count(op)) return 3;
    if (op == 1) current = decode_track_request(frame.payload).address;
    if (s.event_on.count(op)) write_frame(out, kFrameEvent, encode_event(s.event_on.at(op)));
    if (s.mute_ops.count(op)) continue;
    if (s.oversize_on.count(op)) {
      std::string header;
      put_u32(header, kMaxFramePayload + 1);
      header.push_back(static_cast<char>(kFrameAnswer));
      platform::pipe_write_all(out, header.data(), header.size(), -1);
      continue;
    }
    const bool known = (op >= 1 && op <= 12) || op == 14 || op == 15;
    const int32_t result = s.answers.count(op) ? s.answers.at(op) : (known ? 0 : -1);
    std::string extra;
    if (op == 10) extra = encode_status(s.status);
    if (op == 11) extra = encode_current_uri(current);
    if (s.late_ops.count(op)) {
      held_answer = encode_answer(result, extra);
      continue;
    }
    write_frame(out, kFrameAnswer, encode_answer(result, extra));
    if (op == 12) {
      if (behaviour == "slowexit") wait_for_ever();
      break;
    }
  }
  // A last line without its line break, which the host still copies.
  std::fprintf(stderr, "[fake] launch %d bye", launch);
  std::fflush(stderr);
  return 0;
}

int run_host(int argc, char** argv) {
  EngineHostOptions options;
  options.program = platform::exe_path();
  options.args = {"--engine"};
  for (int i = 2; i < argc; ++i) options.args.push_back(argv[i]);
  engine_host_set_options(options);
  Config config;
  if (!engine_host_init(config, nullptr, nullptr)) return 1;
  std::printf("%d\n", engine_process_id());
  std::fflush(stdout);
  wait_for_ever();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--engine") return run_engine(argc, argv);
  if (mode == "--host") return run_host(argc, argv);
  std::fprintf(stderr, "usage: fake_engine --engine|--host [options]\n");
  return 2;
}
