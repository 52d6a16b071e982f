#!/usr/bin/python3
# A real GUPnP control point against a running Halvex: discovers the MediaRenderer on the
# interface given, subscribes to RenderingControl, sets the volume through SOAP and waits
# until a LastChange event shows it. Prints every LastChange; exits 0 on success.
#   gupnp_rc_client.py <interface> <volume> [seconds]
import re
import sys

import gi
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GObject, GUPnP  # noqa: E402

iface, wanted = sys.argv[1], int(sys.argv[2])
seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
loop = GLib.MainLoop()
state = {"ok": False, "proxy": None, "seen": []}
RC = "urn:schemas-upnp-org:service:RenderingControl:1"


def on_last_change(proxy, variable, value, *_):
    print("LastChange:", value, flush=True)
    m = re.search(r'<Volume channel="Master" val="(\d+)"', value)
    if m:
        state["seen"].append(int(m.group(1)))
        if int(m.group(1)) == wanted:
            state["ok"] = True
            loop.quit()


def on_subscription_lost(proxy, error, *_):
    print("subscription lost:", error.message, flush=True)


def on_renderer(cp, device):
    print("found", device.get_friendly_name(), device.get_location(), flush=True)
    rc = device.get_service(RC)
    if rc is None or state["proxy"] is not None:
        return
    state["proxy"] = rc
    rc.connect("subscription-lost", on_subscription_lost)
    rc.add_notify("LastChange", GObject.TYPE_STRING, on_last_change, None)
    rc.set_subscribed(True)
    GLib.timeout_add(1000, set_volume)


def set_volume():
    rc = state["proxy"]
    action = GUPnP.ServiceProxyAction.new_from_list(
        "SetVolume", ["InstanceID", "Channel", "DesiredVolume"], ["0", "Master", str(wanted)])
    rc.call_action(action, None)
    print("SetVolume", wanted, "sent", flush=True)
    return False


ctx = GUPnP.Context.new(iface, 0)
cp = GUPnP.ControlPoint.new(ctx, "urn:schemas-upnp-org:device:MediaRenderer:1")
cp.connect("device-proxy-available", on_renderer)
cp.set_active(True)
GLib.timeout_add_seconds(seconds, loop.quit)
loop.run()
print("volumes seen:", state["seen"], flush=True)
sys.exit(0 if state["ok"] else 1)
