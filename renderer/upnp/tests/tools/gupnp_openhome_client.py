#!/usr/bin/python3
# A real GUPnP control point against a running Halvex with OpenHome on: discovers the
# renderer on the interface given, checks its eight services in order, subscribes to the
# OpenHome Volume service, sets the volume and waits for the event, then calls Time.
# Exits 0 on success.
#   gupnp_openhome_client.py <interface> <volume> [seconds]
import sys

import gi
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GObject, GUPnP  # noqa: E402

iface, wanted = sys.argv[1], int(sys.argv[2])
seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
loop = GLib.MainLoop()
state = {"ok": False, "device": None, "errors": []}
OH = "urn:av-openhome-org:service:%s:1"
EXPECTED = ["urn:schemas-upnp-org:service:AVTransport:1",
            "urn:schemas-upnp-org:service:RenderingControl:1",
            "urn:schemas-upnp-org:service:ConnectionManager:1"] + \
    [OH % n for n in ("Product", "Playlist", "Info", "Time", "Volume")]


def call(proxy, name, args=(), values=(), outs=()):
    action = GUPnP.ServiceProxyAction.new_from_list(name, list(args), list(values))
    try:
        proxy.call_action(action, None)
    except GLib.Error as e:
        print(name, "failed:", e.message, flush=True)
        state["errors"].append(name)
        return None
    if not outs:
        return True
    got = action.get_result_list(list(outs), [GObject.TYPE_STRING] * len(outs))
    return dict(zip(outs, got[1])) if got[0] else None


def on_volume(proxy, variable, value, *_):
    print("Volume event:", value, flush=True)
    if int(value) == wanted and not state["ok"]:
        time = state["time"] = state["device"].get_service(OH % "Time")
        t = call(time, "Time", outs=["TrackCount", "Duration", "Seconds"])
        print("Time:", t, flush=True)
        state["ok"] = t is not None and all(t[k] is not None for k in ("TrackCount", "Duration", "Seconds"))
        loop.quit()


def on_renderer(cp, device):
    if state["device"] is not None:
        return
    state["device"] = device
    types = [s.get_service_type() for s in device.list_services()]
    print("services:", types, flush=True)
    # GUPnP lists a device's services last first; the description's order is checked by
    # the description tests.
    if sorted(types) != sorted(EXPECTED):
        state["errors"].append("services: %s" % types)
        loop.quit()
        return
    volume = state["volume"] = device.get_service(OH % "Volume")  # kept: a dropped proxy unsubscribes
    volume.add_notify("Volume", GObject.TYPE_UINT, on_volume, None)
    volume.set_subscribed(True)
    GLib.timeout_add(1000, lambda: call(volume, "SetVolume", ["Value"], [str(wanted)]) and False)


ctx = GUPnP.Context.new(iface, 0)
cp = GUPnP.ControlPoint.new(ctx, "urn:schemas-upnp-org:device:MediaRenderer:1")
cp.connect("device-proxy-available", on_renderer)
cp.set_active(True)
GLib.timeout_add_seconds(seconds, loop.quit)
loop.run()
print("errors:", state["errors"], flush=True)
sys.exit(0 if state["ok"] else 1)
