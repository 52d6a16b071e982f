#!/usr/bin/python3
# A real GUPnP control point over the whole suite (Biblorn and Halvex in one test LAN):
#   make <album folder> <extra file>
#       writes the two tracks of an album (01 A.wav, 02 B.wav: 24-bit stereo whose samples
#       number their frames, B going on where A ends) and a third track kept aside;
#   run <interface> <album folder> <extra file> <capture file> <seconds>
#       discovers the MediaServer and the MediaRenderer, subscribes to ContentDirectory,
#       browses the server's albums and the album's tracks, sends the first two to the
#       renderer (SetAVTransportURI, SetNextAVTransportURI, Play), adds the third file to
#       the album folder and asks the server for a rescan as its setup page does, waits
#       for the evented SystemUpdateID to change, and checks that the renderer's capture
#       holds exactly the frames of both tracks, in order. Every Browse answer's DIDL-Lite
#       is read by GUPnP-AV's parser (didl_check.py). Exits 0 when all of that held.
import os
import re
import shutil
import sys
import time
import urllib.request
from xml.sax.saxutils import unescape

from suite_common import audible_frames, call, captured, first_difference, log, run_control_points, write_wav

A_FRAMES, B_FRAMES = 44100, 30011


if sys.argv[1] == "make":
    album, extra = sys.argv[2], sys.argv[3]
    write_wav(os.path.join(album, "01 A.wav"), 0, A_FRAMES)
    write_wav(os.path.join(album, "02 B.wav"), A_FRAMES, B_FRAMES)
    write_wav(extra, 0, 4410)
    sys.exit(0)

import gi  # noqa: E402
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GObject  # noqa: E402
import didl_check  # noqa: E402

iface, album_folder, extra, capture = sys.argv[2:6]
seconds = int(sys.argv[6]) if len(sys.argv) > 6 else 60
MS = "urn:schemas-upnp-org:device:MediaServer:1"
MR = "urn:schemas-upnp-org:device:MediaRenderer:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
AVT = "urn:schemas-upnp-org:service:AVTransport:1"
DIDL_OPEN = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
             'xmlns:dc="http://purl.org/dc/elements/1.1/" '
             'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/" '
             'xmlns:dlna="urn:schemas-dlna-org:metadata-1-0/">')

loop = GLib.MainLoop()
checks = {"server found": False, "renderer found": False, "albums browsed": False,
          "tracks sent": False, "update evented": False, "capture exact": False,
          "DIDL-Lite read by GUPnP-AV": False}
state = {"server": None, "renderer": None, "cds": None, "avt": None, "ids": [], "base": None,
         "started": False, "didl_problems": []}


def browse(object_id):
    answer = call(state["cds"], "Browse",
                  ["ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"],
                  [object_id, "BrowseDirectChildren", "*", "0", "0", ""],
                  ["Result", "NumberReturned", "TotalMatches"])
    if not answer:
        return ""
    found = didl_check.problems(answer["Result"], int(answer["NumberReturned"]))
    for p in found:
        log("Browse %s: %s" % (object_id, p))
    state["didl_problems"] += found
    checks["DIDL-Lite read by GUPnP-AV"] = not state["didl_problems"]
    return answer["Result"]


def on_update(proxy, variable, value, *_):
    log("evented SystemUpdateID", value)
    state["ids"].append(value)
    if len(set(state["ids"])) > 1:
        checks["update evented"] = True
        GLib.idle_add(wait_for_capture)


def maybe_start():
    if state["started"] or state["cds"] is None or state["avt"] is None:
        return False
    state["started"] = True
    GLib.timeout_add(500, play_album)
    return False


def on_server(cp, device):
    if state["server"] is not None:
        return
    state["server"] = device
    checks["server found"] = True
    log("server", device.get_friendly_name(), device.get_location())
    cds = device.get_service(CDS)
    state["cds"] = cds
    cds.add_notify("SystemUpdateID", GObject.TYPE_STRING, on_update, None)
    cds.set_subscribed(True)
    state["base"] = re.match(r"(http://[^/]+)", device.get_location()).group(1)
    maybe_start()


def on_renderer(cp, device):
    if state["renderer"] is not None:
        return
    state["renderer"] = device
    checks["renderer found"] = True
    log("renderer", device.get_friendly_name(), device.get_location())
    state["avt"] = device.get_service(AVT)
    maybe_start()


def play_album():
    browse("0")  # the top level, read as DIDL-Lite like every answer
    albums = browse("A")
    found = re.findall(r'<container id="(A:[0-9a-f]{16})"[^>]*><dc:title>([^<]*)</dc:title>', albums)
    log("albums", found)
    if not found:
        loop.quit()
        return False
    checks["albums browsed"] = True
    tracks = browse(found[0][0])
    items = re.findall(r"<item .*?</item>", tracks)
    urls = [unescape(re.search(r"<res [^>]*>([^<]*)</res>", item).group(1)) for item in items]
    log("tracks", urls)
    if len(items) < 2:
        loop.quit()
        return False
    avt = state["avt"]
    ok = call(avt, "SetAVTransportURI", ["InstanceID", "CurrentURI", "CurrentURIMetaData"],
              ["0", urls[0], DIDL_OPEN + items[0] + "</DIDL-Lite>"], []) is not None
    ok = ok and call(avt, "SetNextAVTransportURI", ["InstanceID", "NextURI", "NextURIMetaData"],
                     ["0", urls[1], DIDL_OPEN + items[1] + "</DIDL-Lite>"], []) is not None
    ok = ok and call(avt, "Play", ["InstanceID", "Speed"], ["0", "1"], []) is not None
    checks["tracks sent"] = ok
    # A new file in the album while both run, then "Rescan now" of the setup page.
    shutil.copy(extra, os.path.join(album_folder, "03 C.wav"))
    request = urllib.request.Request(state["base"] + "/api/rescan", data=b"", method="POST",
                                     headers={"X-Setup": "1",
                                              "Content-Type": "application/x-www-form-urlencoded"})
    log("rescan:", urllib.request.urlopen(request, timeout=10).read().decode())
    return False


def wait_for_capture():
    end = time.monotonic() + 60
    frames = audible_frames(capture)
    while len(frames) < A_FRAMES + B_FRAMES and time.monotonic() < end:
        time.sleep(0.1)
        frames = audible_frames(capture)
    want = captured(0, A_FRAMES + B_FRAMES)
    log("capture: %d audible frames, %d expected" % (len(frames), len(want)))
    checks["capture exact"] = frames == want
    if not checks["capture exact"]:
        first_difference(frames, want)
    loop.quit()
    return False


run_control_points(iface, ((MS, on_server), (MR, on_renderer)), seconds, loop, checks)
