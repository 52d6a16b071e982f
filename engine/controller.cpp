// The engine controller and its thread. See controller.h for the lock order.
#include "engine/controller.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/text.h"
#include "engine/decode/decode.h"
#include "engine/engine_log.h"
#include "engine/input/net_input.h"
#include "engine/output/output_ring.h"
#include "engine/protocol.h"
#include "engine/input/stream_open.h"
#include "platform/rt_thread.h"

// Runs playback as a state machine on its own thread. A round of the loop waits for a wake or a
// deadline, moves the connection, the decoder choice, the decoder and the output forward in that
// order, and then opens a stream if a slot asks for one. The shared state is g_ctl, held under
// g_ctl_lock during a step but released while a stream opens; a generation number shows afterwards
// whether the slots changed meanwhile. Events are collected as bits in g_ctl and delivered by
// flush_events once the lock is free. controller_reset_state must run before controller_start,
// because it creates the event the thread waits on.
std::mutex g_ctl_lock;
// Guarded by g_ctl_lock. The step functions and the slot and pipeline helpers expect the caller to
// hold it; flush_events, controller_reset_state, controller_start and controller_stop take it
// themselves and must be called without it.
ControllerState g_ctl;

namespace {

// The largest uint32_t, so std::min with a real deadline picks the deadline.
constexpr uint32_t kNoTimeout = 4294967295u;
// Bounds the wait for headers and the wait for the first bytes. The tests are inclusive: at 15000
// ms a phase is still in time, at 15001 it has expired.
constexpr uint32_t kPhaseLimitMs = 15000;

// Created by controller_reset_state before the thread exists; kept for the process.
std::unique_ptr<platform::RtEvent> wake_event;
platform::RtThread* thread = nullptr;  // main thread only

// Cuts the text to size - 1 characters and terminates it; a null src gives an empty string. size
// must be at least 1, since size - 1 would wrap at 0.
void copy_text(char* dst, size_t size, const char* src) {
  size_t n = src ? std::strlen(src) : 0;
  if (n > size - 1) n = size - 1;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Resets the controller's own record of the stream. The connection and the decoder are not
// touched, so callers deal with those themselves.
void clear_stream() {
  g_ctl.streamSlot = 0;
  g_ctl.streamPhase = kPhaseNone;
  g_ctl.inputEnded = g_ctl.inputBroken = false;
  g_ctl.decodeStarted = false;
}

// Slot number 1 is the current track, 2 the queued one, 0 no stream, which gives nullptr.
TrackSlot* stream_slot() {
  if (g_ctl.streamSlot == 1) return &g_ctl.current;
  if (g_ctl.streamSlot == 2) return &g_ctl.next;
  return nullptr;
}

int verbosity() { return engine_verbosity(); }

// A wait in ms for the platform's waits: kNoTimeout means for ever.
int wait_ms(uint32_t ms) {
  // Capped at 0x7FFFFFFF, because a larger value would turn negative in the cast and could be
  // taken for an endless wait.
  return ms == kNoTimeout ? -1 : static_cast<int>(std::min<uint32_t>(ms, 0x7FFFFFFF));
}

int32_t net_state() {
  std::lock_guard<RingLock> lock(g_buffer1.lock);
  return g_net.state;
}

uint64_t buffer1_unread() {
  std::lock_guard<RingLock> lock(g_buffer1.lock);
  return ring_unread(&g_buffer1);
}

// Ends the stream's connection or file and forgets what it left in Buffer1.
void close_stream_input() {
  net_close();
  net_empty_buffer();
}

// Takes a snapshot of the connection under the ring lock and acts on it after the lock is
// released, since net_state() takes the same lock again. The returned state is what the later
// stages of this step work with; 0 stands for no connection.
int32_t step_connection(uint32_t now) {
  int32_t net = 0, end_code = 0;
  uint64_t received = 0;
  bool headers_held = false;
  char headers[kNetHeaderBytes];
  {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    net = g_net.state;
    // The end is consumed here: setting the state to idle makes sure the next step does not report
    // it a second time.
    if (net == NET_ENDED) {
      end_code = g_net.end_code;
      received = g_net.bytes_received;
      g_net.state = NET_IDLE;
    } else if (g_ctl.streamPhase == kPhaseOpened && net == NET_HELD) {
      // The header text is copied while the lock is held, because it is handled after the release;
      // strnlen bounds it to the local buffer.
      const char* text = g_net.header_text ? g_net.header_text : "";
      const size_t n = strnlen(text, sizeof headers - 1);
      std::memcpy(headers, text, n);
      headers[n] = '\0';
      headers_held = true;
    }
  }
  if (net == NET_ENDED) {
    if (end_code != 0)
      ENGINE_LOG(verbosity(), 1, "stream closed unexpectedly (code %d) after %llu bytes", end_code,
                 static_cast<unsigned long long>(received));
    // In these phases the bytes already received can still be decoded, so the end is just noted. A
    // stream that ends while still waiting for headers skips this and fails below, because net is
    // then 0.
    if (g_ctl.streamPhase == kPhaseHeaders || g_ctl.streamPhase == kPhaseDecoding) {
      g_ctl.inputEnded = true;
      g_ctl.inputBroken = end_code != 0;
    }
    net = 0;
  }
  if (headers_held) {
    handle_headers(headers);
    return net_state();
  }
  if (g_ctl.streamPhase != kPhaseOpened) return net;
  // With a state of 2 or more the headers may still come, so the step waits within the limit.
  if (net >= 2 && tick_elapsed(now, g_ctl.phaseTick) <= kPhaseLimitMs) return net;
  // The stream ended before its headers, or they did not come in time.
  net_close();
  // clear_stream comes first because drop_next leaves the stream's record alone; fail_current
  // clears it through close_pipeline.
  if (g_ctl.streamSlot == 2) {
    clear_stream();
    drop_next("no response from server");
  } else {
    fail_current("no response from server");
  }
  return 0;
}

// decodeStarted is reset so that step_decoder, which runs later in the same step, can start the
// selected decoder at once.
void enter_decoding_phase(uint32_t now) {
  g_ctl.streamPhase = kPhaseDecoding;
  g_ctl.phaseTick = now;
  g_ctl.decodeStarted = false;
}

// Phase 2: the first bytes decide the decoder; a seek reopen already has its decoder.
void step_first_bytes(uint32_t now, int32_t* net) {
  const uint64_t unread = buffer1_unread();
  // Input that has ended will not reach the byte thresholds below, so a short file goes on with
  // what it has.
  const bool short_input = g_ctl.inputEnded || *net < 2;
  const bool in_time = tick_elapsed(now, g_ctl.phaseTick) <= kPhaseLimitMs;
  if (g_choice.responseForced) {
    if (!g_choice.flacAlignNeeded) {
      enter_decoding_phase(now);
    } else if (unread >= 65536 || short_input) {
      // The channel count comes from the facts saved when the track was first decoded; 0 is passed
      // when none were saved.
      const TrackSlot& slot = g_ctl.streamSlot == 2 ? g_ctl.next : g_ctl.current;
      align_flac_stream(slot.flacFactsSaved ? slot.flacFacts.channels : 0);
      // Cleared so that the alignment runs once per reopen.
      g_choice.flacAlignNeeded = false;
      enter_decoding_phase(now);
    } else if (in_time) {
      // Not enough bytes yet: the phase stays as it is and the test is repeated in the next step.
      net_wait_for_bytes(65536);
    } else {
      net_close();
      fail_current("no data from server after seek");
      *net = 0;
    }
    return;
  }
  if (unread >= 64 || short_input) {
    // Choosing may change the connection, so its state is read again instead of using the one from
    // the start of the step.
    choose_decoder();
    *net = net_state();
  } else if (in_time) {
    net_wait_for_bytes(64);
  } else {
    fail_stream("no data from server");
    *net = 0;
  }
}

// False when the current track failed.
bool step_decoder(int32_t* net, bool* started, int32_t* decoder_state) {
  bool ended = false;
  bool nothing_decoded = false;
  int32_t d = 0;
  {
    std::lock_guard<std::mutex> lock(dec_lock());
    d = dec_state();
    // decodeStarted limits this to one start per stream. A small file may have arrived completely
    // before this point, so ended input counts as well as an open connection in state 4.
    if (g_ctl.streamPhase == kPhaseDecoding && !g_ctl.decodeStarted && d == DECODE_SELECTED &&
        (*net == 4 || g_ctl.inputEnded)) {
      dec_set_state(DECODE_RUNNING);
      g_ctl.decodeStarted = true;
      *started = true;
      d = DECODE_RUNNING;
    }
    // The final state is consumed by going back to idle. Whether anything was decoded is asked
    // before that, under the same lock.
    if (d == DECODE_FINISHED || d == DECODE_FAILED) {
      if (d == DECODE_FAILED) ENGINE_LOG(verbosity(), 1, "decoder reported an error");
      nothing_decoded = dec_format_pending();
      dec_set_state(DECODE_IDLE);
      d = DECODE_IDLE;
      ended = true;
    }
    // The status names the MP4 codec ("ALAC", "AAC") as soon as the decoder knows it.
    TrackSlot* slot = stream_slot();
    const char* codec = mp4_track_facts().codec;
    if (codec[0] != '\0' && !g_choice.responseForced && slot && slot->decoderLetter == 'a' &&
        std::strncmp(slot->formatName, codec, sizeof slot->formatName) != 0)
      copy_text(slot->formatName, sizeof slot->formatName, codec);
  }
  if (*started) dec_wake();
  *decoder_state = d;
  if (!ended) return true;
  // A decoder can finish or fail while data is still arriving; the rest of the stream is of no use
  // then.
  if (*net == 4) {
    net_close();
    *net = 0;
  }
  // The slot number and the broken flag are copied because clear_stream wipes both. The facts are
  // saved before it, and outside the block above, because save_decoder_facts takes dec_lock()
  // again.
  const uint32_t slot = g_ctl.streamSlot;
  if (slot == 1) save_decoder_facts(&g_ctl.current);
  if (slot == 2) save_decoder_facts(&g_ctl.next);
  const bool broken = g_ctl.inputBroken;
  clear_stream();
  // A track that broke off after some output is only marked: what was decoded still plays, and
  // step_output reports the failure when the buffer has run empty. With nothing decoded the track
  // fails or is dropped right below.
  if (broken && !nothing_decoded) (slot == 1 ? g_ctl.currentBroken : g_ctl.nextBroken) = true;
  if (slot == 1) {
    if (nothing_decoded) {
      // The whole pipeline has been closed; false makes controller_step return 0, so the next step
      // follows without waiting.
      fail_current("nothing decoded");
      return false;
    }
    g_ctl.currentDecoded = true;
  } else if (slot == 2) {
    if (nothing_decoded)
      drop_next("nothing decoded");
    else
      g_ctl.nextDecoded = true;
  }
  return true;
}

// Copies and clears the sink's flags under g_out_ring.lock, then reacts to the copies after the
// release. The split is needed because fail_current and close_pipeline take that lock themselves.
// Failures return early, since the rest of the snapshot describes a pipeline that has just been
// closed.
void step_output(uint32_t now, int32_t net, bool started, int32_t decoder_state,
                 uint32_t* result) {
  // Must come first: it may promote the queued track, and the statistics and slot tests below have
  // to see the slots after that change. It also takes the ring lock itself.
  check_track_started();
  const DownloadStats stats = download_stats(now);
  // Targets are in tenths of a second: at least 0.5 s for a start and at least 5 s after the
  // buffer ran dry.
  const uint32_t start_target = buffer_target_tenths(stats, 5);
  const uint32_t rebuffer_target = buffer_target_tenths(stats, 50);
  bool limit_500 = false, ran_dry = false, refilled = false, end_of_track = false;
  bool idle_pending = false, lost = false, refused = false, heard = false;
  uint32_t reprefill = 50, idle_close_ms = 0, reset_tick = 0;
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    if (started) {
      const TrackSlot* slot = stream_slot();
      g_sink.downloading = slot && !is_file_url(slot->openAddress);
      // Prefilling begins from the idle (0) or closed (-1) output. When a queued track starts
      // decoding behind one that is still playing, the output state stays as it is.
      if (g_ctl.transport != kPaused && (g_sink.state == 0 || g_sink.state == -1)) {
        g_ctl.prefillTick = now;
        g_sink.prefill_tenths = stats.valid ? start_target : 5;
        set_output_state(1, "start of decode");
      }
    }
    g_sink.reprefill_tenths = stats.valid ? rebuffer_target : 50;
    reprefill = g_sink.reprefill_tenths;
    if (g_sink.state == 1 && stats.valid) {
      // While prefilling, the target follows the measured download rate. limit_500 brings the next
      // step within 500 ms so that it stays current.
      g_sink.prefill_tenths = g_sink.auto_pause_pending ? rebuffer_target : start_target;
      limit_500 = true;
    }
    ran_dry = g_sink.auto_pause_started;
    refilled = g_sink.auto_pause_over;
    g_sink.auto_pause_started = g_sink.auto_pause_over = false;
    // An empty ring alone does not mean the end. The connection and decoder must be idle too, with
    // no stream in progress and no open requested; otherwise more sound may still come.
    if (g_sink.state == 2 && ring_unread(&g_out_ring) == 0 && net <= 1 && decoder_state == 0 &&
        g_ctl.streamPhase == kPhaseNone && !g_ctl.openCurrent && !g_ctl.openNext) {
      g_sink.state = 0;
      g_sink.reset_tick = now;
      end_of_track = true;
    }
    // In the step that finds the end of a track the transport is not yet kStopped here, so
    // idle_pending is set and the wait for closing is worked out at the bottom, after the
    // transport has changed.
    if (g_sink.state == 0 && g_sink.idle_close_ms != 0) {
      if (g_ctl.transport == kStopped &&
          tick_elapsed(now, g_sink.reset_tick) > g_sink.idle_close_ms)
        g_sink.state = -1;  // the render loop releases the DAC
      else
        idle_pending = true;
    }
    idle_close_ms = g_sink.idle_close_ms;
    reset_tick = g_sink.reset_tick;
    lost = g_sink.device_lost;
    g_sink.device_lost = false;
    refused = g_sink.format_refused;
    g_sink.format_refused = false;
    heard = g_sink.start_heard;
    g_sink.start_heard = false;
    // Counts for the current track's stream alone; the end of a queued track's download says
    // nothing about the one being heard.
    g_sink.input_ended = g_ctl.inputEnded && g_ctl.streamSlot == 1;
    copy_output_values();
  }
  // The request is used up even when the transport has changed meanwhile; a pause in between is
  // therefore not overridden.
  if (heard && g_ctl.playingWhenHeard) {
    g_ctl.playingWhenHeard = false;
    if (g_ctl.transport == kTransitioning && g_ctl.currentStarted) set_transport(kPlaying);
  }
  if (ran_dry) {
    g_ctl.autoPauseTick = now ? now : 1;
    if (g_ctl.transport == kPlaying) set_transport(kTransitioning);
    if (stats.valid && stats.rateKnown && stats.trackRate != 0)
      ENGINE_LOG(verbosity(), 1,
                 "auto-pause: the buffer ran dry while the track was still downloading "
                 "(download %u kbit/s, the track needs %u kbit/s) - playing again once %.1f s "
                 "is buffered",
                 static_cast<unsigned>(uint64_t{stats.downloadRate} * 8 / 1000),
                 static_cast<unsigned>(uint64_t{stats.trackRate} * 8 / 1000),
                 rebuffer_target / 10.0);
    else
      ENGINE_LOG(verbosity(), 1,
                 "auto-pause: the buffer ran dry while the track was still downloading - "
                 "playing again once %.1f s is buffered",
                 reprefill / 10.0);
  }
  if (refilled) {
    ENGINE_LOG(verbosity(), 1, "auto-pause over after %.1f s - playing again",
               tick_elapsed(now, g_ctl.autoPauseTick) / 1000.0);
    if (g_ctl.transport == kTransitioning && g_ctl.currentStarted) set_transport(kPlaying);
  }
  if (limit_500) *result = std::min(*result, 500u);
  if (lost && g_ctl.transport != kStopped) {
    fail_current("DAC unplugged");
    return;
  }
  if (refused) {
    // Retrying cannot help: the track fails like any unplayable one. When the queued
    // track's format was refused at its boundary, it is that track that fails.
    if (g_ctl.transport != kStopped) {
      if (g_ctl.currentStarted && g_ctl.nextOpened) promote_next();
      fail_current("format not supported by the DAC");
    }
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    g_sink.state = -1;  // nothing to open the device for until the next play
    return;
  }
  if (end_of_track) {
    ENGINE_LOG(verbosity(), 2, "end of track");
    // The broken track was played as far as it was received, and the failure is reported now.
    if (g_ctl.currentBroken) {
      fail_current("the stream broke off before its end");
    } else if (g_ctl.next.present && !g_ctl.nextOpened) {
      // The queued track was set too late for the gapless pre-open: it plays from the start.
      close_pipeline();
      g_ctl.current = g_ctl.next;
      slot_clear(&g_ctl.next);
      g_ctl.positionBase = 0;
      // Set after close_pipeline, which clears openCurrent. The thread loop opens the stream right
      // after this step.
      g_ctl.openCurrent = true;
      set_transport(kTransitioning);
      g_ctl.pendingEvents |= kEventNextBecameCurrent;
    } else {
      g_ctl.currentStarted = false;
      g_ctl.currentDecoded = false;
      g_ctl.positionBase = 0;
      set_transport(kStopped);
    }
  } else if (g_ctl.next.present && !g_ctl.nextOpened && !g_ctl.openNext && g_ctl.currentStarted &&
             g_ctl.currentDecoded && !g_ctl.currentBroken && g_ctl.streamPhase == kPhaseNone &&
             (g_ctl.transport == kPlaying || g_ctl.transport == kPaused)) {
    // The current track is completely decoded at this point, so the single input stream is free
    // for the queued one while the ring still plays.
    g_ctl.openNext = true;  // gapless pre-open
  }
  if (idle_pending && g_ctl.transport == kStopped) {
    // The closing test above needs more than idle_close_ms, hence the + 1: with a limit of 10000
    // ms and 4000 ms elapsed the wait is 6001 ms.
    const uint32_t elapsed = tick_elapsed(now, reset_tick);
    *result = elapsed > idle_close_ms ? 0 : std::min(*result, idle_close_ms - elapsed + 1);
  }
}

// Runs one round with g_ctl_lock held and returns the milliseconds until the next one is due, or
// kNoTimeout when only a wake can bring news. net is passed along and corrected by the stages, so
// a connection closed in one stage is seen as closed by the next.
uint32_t controller_step() {
  const uint32_t now = engine_tick();
  bool started = false;
  uint32_t result = kNoTimeout;
  int32_t net = step_connection(now);
  if (g_ctl.streamPhase == kPhaseHeaders) step_first_bytes(now, &net);
  int32_t decoder_state = 0;
  if (!step_decoder(&net, &started, &decoder_state)) result = 0;
  step_output(now, net, started, decoder_state, &result);
  if (g_ctl.streamPhase == kPhaseOpened || g_ctl.streamPhase == kPhaseHeaders) {
    const uint32_t elapsed = tick_elapsed(now, g_ctl.phaseTick);
    // Wakes just after the limit, when the phase tests fail: 4000 ms elapsed gives 11001, 15000
    // gives 1, and beyond that 0.
    const uint32_t limit = elapsed <= kPhaseLimitMs ? kPhaseLimitMs + 1 - elapsed : 0;
    result = std::min(result, limit);
  }
  return result;
}

// The inner loop waits and steps until a slot wants its stream opened; the outer part then opens
// it without the lock and enters the result. The running flag is tested before the wait, for a
// stop during an opening, and again after it.
void controller_thread(void*) {
  uint32_t wait = 0;
  for (;;) {
    char address[kSlotTextBytes];
    uint32_t which = 0, generation = 0;
    uint64_t start = 0, end = 0;
    while (which == 0) {
      {
        std::lock_guard<std::mutex> lock(g_ctl_lock);
        if (!g_ctl.running) return;
      }
      wake_event->wait(wait_ms(wait));
      {
        std::lock_guard<std::mutex> lock(g_ctl_lock);
        if (!g_ctl.running) return;
        wait = controller_step();
        // The current track goes before the queued one. The request flag is cleared as it is
        // taken, so an opening is tried once per request.
        if (g_ctl.openCurrent && g_ctl.current.present) {
          g_ctl.openCurrent = false;
          // Copied because the slot may be reassigned as soon as the lock is released.
          copy_text(address, sizeof address, g_ctl.current.openAddress);
          which = 1;
          // The byte range is set for a seek; otherwise start and end both stay 0.
          if (g_ctl.seekReopen) {
            start = g_ctl.seekStart;
            end = g_ctl.seekEnd;
          }
        } else if (g_ctl.openNext && g_ctl.next.present) {
          g_ctl.openNext = false;
          copy_text(address, sizeof address, g_ctl.next.openAddress);
          which = 2;
        }
        // Read under the same lock as the address, so the two belong together.
        generation = g_ctl.generation;
      }
      flush_events();
    }
    // Opening can block (name resolution, connecting): no lock held.
    const bool opened = open_stream(address, start, end);
    {
      std::lock_guard<std::mutex> lock(g_ctl_lock);
      // close_pipeline raises the generation. If it differs now, the opened stream belongs to
      // slots that have since been given up, and its result must not be entered, not even as a
      // failure.
      if (generation == g_ctl.generation) {
        if (opened) {
          g_ctl.streamSlot = which;
          // download_stats adds this to the bytes received, because the total length counts from
          // the start of the file.
          g_ctl.startOffset = start;
          g_ctl.streamPhase = kPhaseOpened;
          g_ctl.phaseTick = engine_tick();
          g_ctl.inputEnded = g_ctl.inputBroken = false;
          g_ctl.decodeStarted = false;
          // Prevents a second pre-open and tells check_track_started that the next track start is
          // the queued one.
          if (which == 2) g_ctl.nextOpened = true;
        } else if (which == 2) {
          drop_next("unable to open");
        } else {
          fail_current("unable to open");
        }
      } else if (opened) {
        close_stream_input();  // a request changed the slots meanwhile
      }
    }
    flush_events();
    // The earlier deadline was worked out before the opening, so the new state is stepped at once.
    wait = 0;
  }
}

}  // namespace

// Replaces the whole state, so volume, callback and context have to be set again afterwards. The
// event object is kept and a leftover signal is dropped.
void controller_reset_state(EngineEventCallback callback, void* context) {
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  g_ctl = ControllerState{};
  g_ctl.volume = 100;
  g_ctl.transport = kStopped;
  g_ctl.callback = callback;
  g_ctl.context = context;
  if (!wake_event) wake_event = std::make_unique<platform::RtEvent>(false);
  wake_event->reset();
}

int controller_start() {
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    // Set before the thread exists, because the thread returns as soon as it finds the flag false.
    g_ctl.running = true;
  }
  thread = platform::rt_thread_start(controller_thread, nullptr, 0);
  if (!thread) {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    g_ctl.running = false;
    return -1;
  }
  return 0;
}

// Returns true when the thread has ended or there was none. The flag is cleared before the wake so
// that the woken thread sees it. Opening a stream can block without looking at the flag, so the
// join may time out; the thread is then abandoned and false is returned.
bool controller_stop(uint32_t timeout_ms) {
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    g_ctl.running = false;
  }
  if (!thread) return true;
  controller_wake();
  const bool ended = platform::rt_thread_join(thread, wait_ms(timeout_ms));
  if (!ended) platform::rt_thread_abandon(thread);
  thread = nullptr;
  return ended;
}

void controller_wake() {
  // Does nothing before controller_reset_state has created the event.
  if (wake_event) wake_event->set();
}

// Takes the bits and clears them under the lock, then calls back without it. It must not be called
// with g_ctl_lock held. Equal events raised between two calls merge into one bit.
void flush_events() {
  uint32_t bits = 0;
  EngineEventCallback callback = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    bits = g_ctl.pendingEvents;
    g_ctl.pendingEvents = 0;
    callback = g_ctl.callback;
    context = g_ctl.context;
  }
  if (bits && callback) callback(bits, context);
}

// Stops decoding, output and input and forgets how far both tracks had got. The slots, the
// transport and positionBase are left to the caller.
void close_pipeline() {
  // What the decoder read of the stream's header stays with its track (its duration).
  if (TrackSlot* slot = stream_slot()) save_decoder_facts(slot);
  // Makes the result of an opening still in progress outdated; the thread then closes that stream
  // instead of using it.
  ++g_ctl.generation;
  g_ctl.redirects = 0;
  g_ctl.openCurrent = false;
  g_ctl.openNext = false;
  dec_stop();
  sink_reset();
  close_stream_input();
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    // A start notice left over from the closed pipeline would otherwise be taken by
    // check_track_started for the start of the next track.
    g_sink.track_started = false;
    g_sink.boundary = nullptr;
  }
  // Must follow the saving of the facts above, which finds the track through streamSlot.
  clear_stream();
  g_ctl.currentStarted = false;
  g_ctl.playingWhenHeard = false;
  g_ctl.currentDecoded = false;
  g_ctl.nextOpened = false;
  g_ctl.nextDecoded = false;
  g_ctl.currentBroken = g_ctl.nextBroken = false;
}

// Leaves both slots in place. The transport is written directly rather than through set_transport,
// so the event is raised even if it was already kStopped.
void fail_current(const char* reason) {
  ENGINE_LOG(verbosity(), 1, "playback failed: %s (%s)", reason, g_ctl.current.openAddress);
  close_pipeline();
  g_ctl.pendingEvents |= kEventStateChanged;
  g_ctl.trackFailed = true;
  g_ctl.transport = kStopped;
}

// Clears the slot and its flags but not the stream's record: when the stream belongs to slot 2,
// clear_stream has to be called first. No event is raised.
void drop_next(const char* reason) {
  ENGINE_LOG(verbosity(), 1, "next track dropped: %s (%s)", reason, g_ctl.next.openAddress);
  slot_clear(&g_ctl.next);
  g_ctl.nextOpened = false;
  g_ctl.nextDecoded = false;
  g_ctl.nextBroken = false;
  g_ctl.openNext = false;
}

// Fails the track that the stream belongs to: a queued one is dropped and playback goes on, the
// current one ends playback.
void fail_stream(const char* reason) {
  net_close();
  if (g_ctl.streamSlot == 2) {
    clear_stream();
    drop_next(reason);
  } else {
    fail_current(reason);
  }
}

// The pre-opened queued track becomes the current one.
void promote_next() {
  ENGINE_LOG_AS("advance", verbosity(), 2, "now playing queued next track: %s", g_ctl.next.openAddress);
  // The slot and its decoded and broken flags move together; nothing is closed, so decoding and
  // output run on without a gap.
  g_ctl.current = g_ctl.next;
  g_ctl.currentDecoded = g_ctl.nextDecoded;
  g_ctl.currentBroken = g_ctl.nextBroken;
  slot_clear(&g_ctl.next);
  g_ctl.nextOpened = false;
  g_ctl.nextDecoded = false;
  g_ctl.nextBroken = false;
  g_ctl.redirects = 0;
  g_ctl.positionBase = 0;
  // The track's stream may still be loading. Renumbering it makes later steps credit its end and
  // its facts to the current slot.
  if (g_ctl.streamSlot == 2) g_ctl.streamSlot = 1;
  g_ctl.pendingEvents |= kEventNextBecameCurrent;
}

// Uses up the output's start notice and decides whose start it was: with currentStarted already
// set it is the queued track's, otherwise the current track's first sound.
void check_track_started() {
  bool auto_pause_pending = false, heard_later = false;
  uint32_t buffered_at_start = 0;
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    const bool began = g_sink.track_started;
    g_sink.track_started = false;
    if (!began) return;
    copy_output_values();
    auto_pause_pending = g_sink.auto_pause_pending;
    buffered_at_start = g_sink.buffered_at_start;
    // start_heard counts as well, because step_output consumes that flag later in the same step
    // and then sets kPlaying.
    heard_later = g_sink.start_pending || g_sink.start_heard;
  }
  ENGINE_LOG(verbosity(), 2, "track start sample rate: %u%s", g_ctl.out.curRate,
             g_ctl.out.curDop == 1 ? " (DoP)" : "");
  if (g_ctl.out.curBits != 0)
    ENGINE_LOG(verbosity(), 2, "track start bit depth: %u", g_ctl.out.curBits);
  if (g_ctl.currentStarted) {
    // The track that began is the queued one: it becomes current.
    if (g_ctl.nextOpened) promote_next();
    return;
  }
  g_ctl.currentStarted = true;
  if (!is_file_url(g_ctl.current.openAddress) && !engine_log_quiet() && verbosity() >= 2) {
    char download[32], needs[32];
    // Rates are held in bytes per second and shown in kbit/s: 176400 gives 1411. A rateTick of 0
    // means no rate has been measured.
    if (g_ctl.rateTick != 0)
      std::snprintf(download, sizeof download, "%u kbit/s",
                    static_cast<unsigned>(uint64_t{g_ctl.downloadRate} * 8 / 1000));
    else
      copy_text(download, sizeof download, "not measured yet");
    if (g_ctl.trackByteRate != 0)
      std::snprintf(needs, sizeof needs, "%u kbit/s",
                    static_cast<unsigned>(uint64_t{g_ctl.trackByteRate} * 8 / 1000));
    else
      copy_text(needs, sizeof needs, "unknown");
    // Frames divided by the sample rate: 22050 frames at 44100 give 0.5 s.
    const double buffered =
        g_ctl.out.curRate ? static_cast<double>(buffered_at_start) / g_ctl.out.curRate : 0.0;
    ENGINE_LOG(verbosity(), 2,
               "stream: download %s, the track needs %s; started with %.1f s buffered after "
               "%.1f s",
               download, needs, buffered, tick_elapsed(engine_tick(), g_ctl.prefillTick) / 1000.0);
  }
  // A paused track stays paused, and during an auto-pause kPlaying is set later, when the buffer
  // has refilled.
  if (g_ctl.transport != kTransitioning || auto_pause_pending) return;
  // Playing once the device plays the first frame, not when it was handed over a period earlier.
  if (heard_later)
    g_ctl.playingWhenHeard = true;
  else
    set_transport(kPlaying);
}

// Raises the event on a real change only, so repeated calls are harmless to listeners.
void set_transport(int32_t transport) {
  if (g_ctl.transport == transport) return;
  g_ctl.transport = transport;
  g_ctl.pendingEvents |= kEventStateChanged;
}

// Takes the smaller of the time since the track started and the time worth of frames played, so
// the position neither runs ahead of the clock nor moves on through a stall. With 88200 frames at
// 44100, a snapshot 100 ms old, 2050 ms since the start and a base of 60000, played is 2100 and
// the result 62050.
uint32_t position_ms(uint32_t now) {
  if (g_ctl.transport == kPaused) return g_ctl.pausedPosition;
  if (g_ctl.transport == kStopped) return 0;
  if (!g_ctl.currentStarted) return g_ctl.positionBase;
  uint64_t played = 0;
  if (g_ctl.out.curRate != 0 && g_ctl.out.snapFrames > 0) {
    played = g_ctl.out.snapFrames * 1000 / g_ctl.out.curRate;
    // The snapshot is taken once per device period: add the time since, up to 500 ms.
    played += std::min<uint32_t>(tick_elapsed(now, g_ctl.out.snapTick), 500);
  }
  const uint64_t since_start = tick_elapsed(now, g_ctl.out.trackStartedTick);
  return static_cast<uint32_t>(g_ctl.positionBase + std::min(since_start, played));
}

namespace {

uint32_t clamp_ms(uint64_t ms) { return static_cast<uint32_t>(std::min<uint64_t>(ms, 4294967295u)); }

uint32_t flac_duration_ms(const FlacTrackFacts& f) {
  // 0 means unknown, and makes track_duration_ms try its next source.
  if (f.rate == 0 || f.total_samples == 0) return 0;
  // total samples below 2^36 (the STREAMINFO field): no overflow
  return clamp_ms(f.total_samples * 1000 / f.rate);
}

uint32_t pcm_duration_ms(const PcmTrackFacts& f) {
  if (f.data_size == 0 || f.rate == 0 || f.bytes_per_sample == 0 || f.channels == 0) return 0;
  // Whole seconds and the remainder are converted separately to keep the milliseconds. 1852200
  // bytes of 16-bit stereo are 463050 frames; at 44100 that is 10 s and 22050 frames over, so
  // 10500 ms.
  const uint64_t frames = f.data_size / (uint64_t{f.channels} * f.bytes_per_sample);
  // frames * 1000 fits: data_size comes from a 32-bit (WAV) or 64-bit (RF64) field
  return clamp_ms(frames / f.rate * 1000 + frames % f.rate * 1000 / f.rate);
}

uint32_t dsd_duration_ms(const DsdTrackFacts& f) {
  if (f.dsd_rate == 0 || f.channels == 0) return 0;
  // For DSDIFF the byte count covers all channels together and is divided; otherwise it is already
  // per channel.
  const uint64_t per_channel = f.dsdiff ? f.channel_bytes / f.channels : f.channel_bytes;
  const uint64_t byte_rate = f.dsd_rate / 8;
  // A rate below 8 becomes 0 in the division by 8 and would be a divisor below.
  if (byte_rate == 0) return 0;
  return clamp_ms(per_channel / byte_rate * 1000 + per_channel % byte_rate * 1000 / byte_rate);
}

}  // namespace

// What was read from the file goes before the duration given with the track. A source that yields
// 0 is passed over; durationHint is the last resort and may be 0 itself.
uint32_t track_duration_ms(const TrackSlot& slot) {
  if (slot.flacFactsSaved) {
    if (const uint32_t ms = flac_duration_ms(slot.flacFacts)) return ms;
  }
  if (slot.pcmFactsSaved) {
    if (const uint32_t ms = pcm_duration_ms(slot.pcmFacts)) return ms;
  }
  if (slot.mp4FactsSaved && slot.mp4Facts.duration_ms != 0) return slot.mp4Facts.duration_ms;
  if (slot.dsdFactsSaved) {
    if (const uint32_t ms = dsd_duration_ms(slot.dsdFacts)) return ms;
  }
  return slot.durationHint;
}

uint32_t known_duration_ms(const TrackSlot& slot) {
  const uint32_t saved = track_duration_ms(slot);
  // The running decoder's facts describe the track being streamed, so another slot gets its saved
  // value alone. Past this point dec_lock() is taken, so the caller must not hold it.
  if (saved != 0 || &slot != stream_slot() || g_choice.responseForced) return saved;
  // Not saved yet: the running decoder's own facts.
  std::lock_guard<std::mutex> lock(dec_lock());
  if (slot.decoderLetter == 'f' && flac_track_facts().seen)
    return flac_duration_ms(flac_track_facts());
  if (slot.decoderLetter == 'p' && pcm_track_facts().seen)
    return pcm_duration_ms(pcm_track_facts());
  if (slot.decoderLetter == 'd' && dsd_track_facts().seen)
    return dsd_duration_ms(dsd_track_facts());
  if (slot.decoderLetter == 'a' && mp4_track_facts().valid) return mp4_track_facts().duration_ms;
  return 0;
}

// Copies the facts of the decoder named by the slot's letter, if it has got as far as having them;
// otherwise the slot stays as it is. Takes dec_lock(), so it must be called without it.
void save_decoder_facts(TrackSlot* slot) {
  if (g_choice.responseForced) return;  // a seek reopen: its decoder saw no file header
  std::lock_guard<std::mutex> lock(dec_lock());
  if (slot->decoderLetter == 'f' && flac_track_facts().seen) {
    slot->flacFacts = flac_track_facts();
    slot->flacFactsSaved = true;
  } else if (slot->decoderLetter == 'p' && pcm_track_facts().seen) {
    slot->pcmFacts = pcm_track_facts();
    slot->pcmFactsSaved = true;
  } else if (slot->decoderLetter == 'd' && dsd_track_facts().seen) {
    slot->dsdFacts = dsd_track_facts();
    slot->dsdFactsSaved = true;
  } else if (slot->decoderLetter == 'm' && mp3_track_facts().seen) {
    slot->mp3Facts = mp3_track_facts();
    slot->mp3FactsSaved = true;
  } else if (slot->decoderLetter == 'a' && mp4_track_facts().valid) {
    slot->mp4Facts = mp4_track_facts();
    slot->mp4FactsSaved = true;
    copy_text(slot->formatName, sizeof slot->formatName, slot->mp4Facts.codec);
  }
}

void apply_volume() {
  const int32_t gain = volume_gain(g_ctl.volume, g_ctl.mute);
  sink_set_gain(gain, gain);
}

// The caller holds g_out_ring.lock. The copies let position_ms work later without that lock.
void copy_output_values() {
  g_ctl.out.snapFrames = g_sink.snap_frames;
  g_ctl.out.snapTick = g_sink.snap_tick;
  g_ctl.out.curRate = g_sink.cur_rate;
  g_ctl.out.curBits = g_sink.cur_bits;
  g_ctl.out.curDop = g_sink.cur_dop;
  g_ctl.out.trackStartedTick = g_sink.track_started_tick;
}

// Called with g_out_ring.lock held. Leaving the closed state (-1) also wakes the render thread;
// other changes just store the value.
void set_output_state(int32_t new_state, const char* reason) {
  const int32_t old = g_sink.state;
  g_sink.state = new_state;
  if (old == -1) {
    ENGINE_LOG(verbosity(), 2, "sink leaves the closed state (%s -> %d): render thread woken",
               reason, new_state);
    sink_wake_render();
  }
}

// Fills the slot for a new track and drops what was learned about the previous one, whose facts
// would otherwise give the new track a wrong duration. A null or empty address leaves the slot not
// present.
void slot_assign(TrackSlot* slot, const char* address, const char* content_type,
                 uint32_t duration_ms) {
  copy_text(slot->address, sizeof slot->address, address);
  copy_text(slot->openAddress, sizeof slot->openAddress, address);
  copy_text(slot->contentType, sizeof slot->contentType, content_type);
  slot->formatName[0] = '\0';
  slot->present = slot->address[0] != '\0';
  slot->durationHint = duration_ms;
  slot->decoderLetter = 0;
  slot->totalLength = 0;
  slot->formatFixed = false;
  slot->flacFactsSaved = slot->pcmFactsSaved = slot->dsdFactsSaved = slot->mp4FactsSaved = false;
  slot->mp3FactsSaved = false;
}

void slot_clear(TrackSlot* slot) { *slot = TrackSlot{}; }

// Returns a factor where 65536 is full level. Volume 50 is -25 dB, about 0.0562, which gives 3685.
// Volume 0 is handled apart because the curve would end at -50 dB, not at silence.
int32_t volume_gain(uint32_t volume, bool mute) {
  if (mute || volume == 0) return 0;
  if (volume >= 100) return 65536;
  const double db = (static_cast<double>(volume) - 100.0) * 0.5;  // half a decibel per step
  return static_cast<int32_t>(65536.0 * std::pow(10.0, db / 20.0));
}

// Gives valid figures only for a non-file stream that is being decoded while its body still
// arrives. It also updates downloadRate, rateTick and trackByteRate in g_ctl, so the caller needs
// g_ctl_lock; it takes the Buffer1 lock and possibly dec_lock() itself.
DownloadStats download_stats(uint32_t now) {
  DownloadStats s;
  const TrackSlot* slot = stream_slot();
  if (!slot || g_ctl.streamPhase != kPhaseDecoding || g_ctl.inputEnded ||
      is_file_url(slot->openAddress))
    return s;
  uint64_t received = 0, window_bytes = 0;
  uint32_t rate_bps = 0, window_tick = 0;
  {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    if (g_net.state != NET_BODY && g_net.state != NET_PREBUFFERED) return s;
    received = g_net.bytes_received;
    rate_bps = g_net.rate_bps;
    window_tick = g_net.rate_window_tick;
    window_bytes = g_net.rate_window_bytes;
  }
  s.valid = true;
  uint64_t rate = rate_bps;
  s.rateKnown = rate != 0;
  const uint32_t window_age = window_tick ? tick_elapsed(now, window_tick) : 0;
  if (window_tick != 0 && window_age > 2000) {
    // The data has stalled: the rate over the open window tells the truth.
    const uint64_t got = received > window_bytes ? received - window_bytes : 0;
    // 40000 bytes in a window open for 4000 ms give 10000 bytes/s. This replaces a known rate only
    // when it is lower.
    const uint64_t window_rate = std::min<uint64_t>(got * 1000 / window_age, 4294967295u);
    if (!s.rateKnown || window_rate < rate) rate = window_rate;
    s.rateKnown = true;
    g_ctl.downloadRate = static_cast<uint32_t>(rate);
    // 0 is reserved for "not measured", so a tick of 0 is stored as 1.
    g_ctl.rateTick = now ? now : 1;
  } else if (rate != 0) {
    g_ctl.downloadRate = static_cast<uint32_t>(rate);
    g_ctl.rateTick = now ? now : 1;
  } else if (g_ctl.rateTick != 0 && tick_elapsed(now, g_ctl.rateTick) < 600000) {
    // Until this stream has a rate of its own, one measured less than ten minutes ago stands in.
    rate = g_ctl.downloadRate;
    s.rateKnown = true;
  }
  s.downloadRate = static_cast<uint32_t>(rate);
  const uint32_t duration = known_duration_ms(*slot);
  if (slot->totalLength != 0 && duration != 0) {
    // Average bytes per second over the track: 40000000 bytes in 240000 ms give 166666.
    s.trackRate = static_cast<uint32_t>(
        std::min<uint64_t>(slot->totalLength * 1000 / duration, 4294967295u));
    g_ctl.trackByteRate = s.trackRate;
  }
  if (slot->totalLength != 0) {
    s.sizeKnown = true;
    // After a seek the bytes before the start offset are not loaded but count as had, since
    // totalLength covers the whole file.
    const uint64_t have = received + g_ctl.startOffset;
    s.bytesToCome = slot->totalLength > have ? slot->totalLength - have : 0;
  }
  return s;
}

// Works out how much to buffer so that a download slower than the track does not run dry, in
// tenths of a second. Example: 100000 bytes/s count as d = 85000, the track needs e = 170000 and
// 850000 bytes are to come. They load in 10 s and play in 5 s, so the shortfall is 5 s and the
// target 50. With 17000000 bytes to come the shortfall is 100 s, but limit_sec = 20 caps it at 20
// * 0.5 = 10 s, giving 100.
uint32_t buffer_target_tenths_for(const DownloadStats& stats, uint32_t minimum,
                                  uint32_t limit_sec) {
  // Without both rates and the remaining size there is nothing to calculate from, and the minimum
  // applies.
  if (!stats.valid || !stats.rateKnown || stats.trackRate == 0 || !stats.sizeKnown ||
      stats.bytesToCome == 0)
    return minimum;
  // Counts on 85 % of the measured rate, as a margin for a download that slows down.
  const double d = stats.downloadRate * 85.0 / 100.0;
  const double e = stats.trackRate;
  // A download that keeps up needs no extra buffer. The test for d below 1 keeps the division by d
  // from a zero or tiny divisor.
  if (d >= e || d < 1) return minimum;
  const double c = static_cast<double>(stats.bytesToCome);
  const double shortfall = c / d - c / e;  // how much longer the rest downloads than it plays
  const double h = std::ceil(10.0 * std::min(limit_sec * d / e, shortfall));
  return std::max(minimum, static_cast<uint32_t>(h));
}

uint32_t buffer_target_tenths(const DownloadStats& stats, uint32_t minimum) {
  return buffer_target_tenths_for(stats, minimum, engine_adaptive_limit_sec());
}
