#!/usr/bin/python3
# A real GUPnP control point playing through a running Halvex, as an event-driven control
# point sees it: it subscribes to AVTransport, plays a track whose DIDL-Lite has no
# duration, pauses and resumes it, then plays an address that answers 404. It checks that
#   - LastChange shows PLAYING, PAUSED_PLAYBACK and PLAYING again,
#   - a second control point, started while the track plays, finds the renderer in 2 s,
#   - GetPositionInfo and GetMediaInfo give the track's real duration,
#   - LastChange shows TransportStatus ERROR_OCCURRED after the 404 track.
# Prints what it sees; exits 0 when every check held.
#   gupnp_avt_client.py <interface> <track url> <duration h:mm:ss> <404 url> [seconds]
import re
import sys
import time

import gi
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GObject, GUPnP  # noqa: E402

iface, track_url, duration, missing_url = sys.argv[1:5]
seconds = int(sys.argv[5]) if len(sys.argv) > 5 else 60
RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
AVT = "urn:schemas-upnp-org:service:AVTransport:1"
DIDL = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/" '
        'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
        '<item id="1" parentID="0" restricted="1"><dc:title>{title}</dc:title>'
        '<upnp:class>object.item.audioItem.musicTrack</upnp:class>'
        '<res protocolInfo="http-get:*:audio/flac:*">{url}</res></item></DIDL-Lite>')

loop = GLib.MainLoop()
checks = {"playing": False, "paused": False, "resumed": False, "found while playing": False,
          "TrackDuration": False, "MediaDuration": False, "error evented": False}
state = {"avt": None, "step": "start", "events": [], "second": None}


def log(*args):
    print(*args, flush=True)


def call(name, names=(), values=(), results=()):
    action = GUPnP.ServiceProxyAction.new_from_list(name, list(names), list(values))
    try:
        state["avt"].call_action(action, None)
        if not results:
            return {}
        got = action.get_result_list(list(results), [GObject.TYPE_STRING] * len(results))
        values_out = got[1] if isinstance(got, tuple) else got
        return dict(zip(results, values_out))
    except GLib.Error as e:
        log(name, "failed:", e.message)
        return None


def set_uri(url, title):
    return call("SetAVTransportURI", ["InstanceID", "CurrentURI", "CurrentURIMetaData"],
                ["0", url, DIDL.format(title=title, url=url)])


def on_last_change(proxy, variable, value, *_):
    log("LastChange:", value)
    transport = re.search(r'<TransportState val="([A-Z_]+)"', value)
    status = re.search(r'<TransportStatus val="([A-Z_]+)"', value)
    now = transport.group(1) if transport else None
    step = state["step"]
    if step == "play" and now == "PLAYING":
        checks["playing"] = True
        state["step"] = "discover"
        GLib.idle_add(discover_while_playing)
    elif step == "pause" and now == "PAUSED_PLAYBACK":
        checks["paused"] = True
        state["step"] = "resume"
        GLib.idle_add(lambda: call("Play", ["InstanceID", "Speed"], ["0", "1"]) and False)
    elif step == "resume" and now == "PLAYING":
        checks["resumed"] = True
        state["step"] = "fail"
        GLib.idle_add(play_missing)
    elif step == "fail" and status and status.group(1) == "ERROR_OCCURRED":
        checks["error evented"] = True
        loop.quit()


def on_renderer(cp, device):
    log("found", device.get_friendly_name(), device.get_location())
    avt = device.get_service(AVT)
    if avt is None or state["avt"] is not None:
        return
    state["avt"] = avt
    avt.add_notify("LastChange", GObject.TYPE_STRING, on_last_change, None)
    avt.set_subscribed(True)
    GLib.timeout_add(1000, start_playing)


def start_playing():
    state["step"] = "play"
    set_uri(track_url, "No duration in this DIDL-Lite")
    call("Play", ["InstanceID", "Speed"], ["0", "1"])
    return False


def discover_while_playing():
    started = time.monotonic()
    ctx = GUPnP.Context.new(iface, 0)
    second = GUPnP.ControlPoint.new(ctx, RENDERER)

    def found(cp, device):
        if checks["found while playing"]:
            return
        took = time.monotonic() - started
        log("second control point found %s after %.2f s" % (device.get_friendly_name(), took))
        checks["found while playing"] = took <= 2.0
        GLib.idle_add(check_durations)

    second.connect("device-proxy-available", found)
    second.set_active(True)
    state["second"] = (ctx, second)  # kept alive
    GLib.timeout_add(2500, lambda: (checks["found while playing"] or check_durations()) and False)
    return False


def check_durations():
    if state["step"] != "discover":
        return False
    state["step"] = "pause"
    pos = call("GetPositionInfo", ["InstanceID"], ["0"], ["TrackDuration", "RelTime"]) or {}
    media = call("GetMediaInfo", ["InstanceID"], ["0"], ["MediaDuration"]) or {}
    log("GetPositionInfo:", pos, "GetMediaInfo:", media)
    checks["TrackDuration"] = pos.get("TrackDuration") == duration
    checks["MediaDuration"] = media.get("MediaDuration") == duration
    call("Pause", ["InstanceID"], ["0"])
    return False


def play_missing():
    set_uri(missing_url, "Not there")
    call("Play", ["InstanceID", "Speed"], ["0", "1"])
    return False


ctx = GUPnP.Context.new(iface, 0)
cp = GUPnP.ControlPoint.new(ctx, RENDERER)
cp.connect("device-proxy-available", on_renderer)
cp.set_active(True)
GLib.timeout_add_seconds(seconds, loop.quit)
loop.run()
for name, ok in checks.items():
    log("%-20s %s" % (name, "ok" if ok else "FAILED"))
sys.exit(0 if all(checks.values()) else 1)
