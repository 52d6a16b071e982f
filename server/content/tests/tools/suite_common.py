# Shared by the GUPnP whole-suite clients: test tracks whose samples number their frames,
# the renderer's capture read back, and one UPnP action called through GUPnP.
import struct
import sys
import wave


def log(*args):
    print(*args, flush=True)


def sample(frame, channel):
    # Non-zero 24-bit values, different for every frame and channel.
    v = (frame * 7919 + channel * 104729 + 1) % 8000000 + 1
    return v if (frame + channel) % 2 else -v


def write_wav(path, first, count, rate=44100):
    # 24-bit stereo, frames first .. first + count - 1; path may be bytes (any file name).
    with open(path, "wb") as f, wave.open(f, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(3)
        w.setframerate(rate)
        data = bytearray()
        for frame in range(first, first + count):
            for c in (0, 1):
                data += struct.pack("<i", sample(frame, c))[:3]
        w.writeframes(bytes(data))


def captured(first, count):
    # The frames as the capturing DAC writes them (32-bit, the 24 bits at the top).
    return [(sample(f, 0) << 8, sample(f, 1) << 8) for f in range(first, first + count)]


def audible_frames(capture):
    try:
        data = open(capture, "rb").read()
    except OSError:
        return []
    values = struct.unpack("<%di" % (len(data) // 4), data[: len(data) // 4 * 4])
    return [(values[i], values[i + 1]) for i in range(0, len(values) - 1, 2)
            if values[i] != 0 or values[i + 1] != 0]


def call(proxy, name, names, values, results):
    # The action's results by name, {} without results, None when it failed.
    from gi.repository import GLib, GObject, GUPnP
    action = GUPnP.ServiceProxyAction.new_from_list(name, list(names), list(values))
    try:
        proxy.call_action(action, None)
        if not results:
            return {}
        got = action.get_result_list(list(results), [GObject.TYPE_STRING] * len(results))
        out = got[1] if isinstance(got, tuple) else got
        return dict(zip(results, out))
    except GLib.Error as e:
        log(name, "failed:", e.message)
        return None


def first_difference(frames, want):
    for i, (g, w) in enumerate(zip(frames, want)):
        if g != w:
            log("first difference at frame", i, g, w)
            return


def run_control_points(iface, handlers, seconds, loop, checks):
    # Finds devices of each type (handler called with each one) until the loop ends or the
    # time is up, prints the checks and exits 0 when every one held.
    from gi.repository import GLib, GUPnP
    ctx = GUPnP.Context(interface=iface)
    ctx.init(None)
    keep = []
    for target, handler in handlers:
        cp = GUPnP.ControlPoint.new(ctx, target)
        cp.connect("device-proxy-available", handler)
        cp.set_active(True)
        keep.append(cp)
    GLib.timeout_add_seconds(seconds, loop.quit)
    loop.run()
    width = max(len(name) for name in checks)
    for name, ok in checks.items():
        log("%-*s %s" % (width, name, "ok" if ok else "FAILED"))
    sys.exit(0 if all(checks.values()) else 1)
