#!/usr/bin/python3
# A real GUPnP control point against a running Biblorn: discovers the MediaServer by SSDP
# within a second, reads its device description, introspects both services from their
# descriptions, asks ConnectionManager for its protocol list and subscribes to
# ContentDirectory until its SystemUpdateID is evented. Prints what it read; exits 0 when
# all of it is as a MediaServer should be.
#   gupnp_media_server_check.py <interface> <description URL>
import re
import sys
import time
import urllib.request

import gi
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GObject, GUPnP  # noqa: E402

MS = "urn:schemas-upnp-org:device:MediaServer:1"
iface, location = sys.argv[1], sys.argv[2]
text = urllib.request.urlopen(location, timeout=10).read().decode("utf-8")
udn = re.search(r"<UDN>([^<]*)</UDN>", text).group(1)

loop = GLib.MainLoop()
expected = {"ContentDirectory": (5, 13), "ConnectionManager": (3, 10)}
state = {"device": None, "ok": True, "pending": set(expected) | {"SystemUpdateID"}, "proxies": []}


def done(name):
    state["pending"].discard(name)
    if not state["pending"]:
        loop.quit()


def introspected(proxy, result, name):
    try:
        intro = proxy.introspect_finish(result)
        actions = intro.list_action_names()
        variables = intro.list_state_variable_names()
        print(name, "actions", actions, "variables", len(variables), flush=True)
        if (len(actions), len(variables)) != expected[name]:
            state["ok"] = False
    except GLib.Error as e:
        print(name, "introspection failed:", e.message, flush=True)
        state["ok"] = False
    done(name)


def protocol_info(proxy):
    action = GUPnP.ServiceProxyAction.new_from_list("GetProtocolInfo", [], [])
    proxy.call_action(action, None)
    found, values = action.get_result_list(["Source", "Sink"], [GObject.TYPE_STRING] * 2)
    print("GetProtocolInfo", found, values, flush=True)
    if not found or not values[0].startswith("http-get:*:audio/x-flac:") or values[1]:
        state["ok"] = False
    return False


def evented(proxy, variable, value, user_data):
    print("evented", variable, value, flush=True)
    done("SystemUpdateID")


def on_device(cp, device):
    if state["device"] is not None or device.get_udn() != udn:
        return
    state["device"] = device
    found_after = time.monotonic() - state["started"]
    print("discovered after %.3f s" % found_after, flush=True)
    if found_after > 1.0:
        state["ok"] = False
    print("device", device.get_device_type(), "|", device.get_friendly_name(), "|",
          device.get_model_name(), "|", device.get_udn(), "|", device.get_location(), flush=True)
    if device.get_device_type() != MS:
        state["ok"] = False
    for name in expected:
        proxy = device.get_service("urn:schemas-upnp-org:service:%s:1" % name)
        if proxy is None:
            print(name, "missing", flush=True)
            state["ok"] = False
            done(name)
            continue
        if name == "ConnectionManager":
            protocol_info(proxy)
        else:
            state["proxies"].append(proxy)  # a dropped proxy unsubscribes
            proxy.add_notify("SystemUpdateID", GObject.TYPE_STRING, evented, None)
            proxy.set_subscribed(True)
        proxy.introspect_async(None, introspected, name)


ctx = GUPnP.Context(interface=iface)
ctx.init(None)
cp = GUPnP.ControlPoint.new(ctx, MS)
cp.connect("device-proxy-available", on_device)
state["started"] = time.monotonic()
cp.set_active(True)
GLib.timeout_add_seconds(20, loop.quit)
loop.run()
sys.exit(0 if state["ok"] and state["device"] is not None and not state["pending"] else 1)
