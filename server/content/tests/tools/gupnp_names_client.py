#!/usr/bin/python3
# File names as Linux has them, through the whole suite (Biblorn with localFiles=1 and
# Halvex in one test LAN), driven by GUPnP:
#   make <music folder>
#       writes two tracks whose samples number their frames: "back\slash.wav" (a backslash
#       in the name) and "Caf\xe9.wav" (a Latin-1 name, not UTF-8);
#   run <interface> <music folder> <capture file> <seconds>
#       discovers the MediaServer and the MediaRenderer; sends a table of Search criteria
#       and has GUPnP-AV's DIDL-Lite parser read every answer (each object of the answer
#       parsed, NumberReturned of them); finds both tracks by Search, checks their titles
#       (U+FFFD for the Latin-1 byte) and their file:/// addresses (the name's own bytes,
#       "%5C" for the backslash); plays each through the renderer by that file:/// address
#       and over HTTP (the track's /media/ URL with a query, which the renderer does not
#       turn into a local file), one after the other, and checks that the renderer's capture
#       holds exactly the frames of the four plays, in order. Exits 0 when all of that held.
import os
import re
import sys
import time
import urllib.parse

from suite_common import audible_frames, call, captured, first_difference, log, run_control_points, write_wav

FRAMES = 8821
NAMES = [b"back\\slash.wav", b"Caf\xe9.wav"]  # the play order: each by file:///, then HTTP


if sys.argv[1] == "make":
    folder = os.fsencode(sys.argv[2])
    for i, name in enumerate(NAMES):
        write_wav(os.path.join(folder, name), i * FRAMES, FRAMES)
    sys.exit(0)

import gi  # noqa: E402
gi.require_version("GUPnP", "1.6")
gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GUPnPAV  # noqa: E402

iface, folder, capture = sys.argv[2:5]
seconds = int(sys.argv[5]) if len(sys.argv) > 5 else 90
MS = "urn:schemas-upnp-org:device:MediaServer:1"
MR = "urn:schemas-upnp-org:device:MediaRenderer:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
AVT = "urn:schemas-upnp-org:service:AVTransport:1"

# Criteria as control points send them; the count is what this library holds (-1: any).
CRITERIA = [
    ("*", -1),
    ("upnp:class derivedfrom \"object.item.audioItem\"", 2),
    ("upnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"slash\"", 1),
    ("dc:title contains \"caf\"", 1),
    ("upnp:class = \"object.container.album.musicAlbum\"", -1),
    ("upnp:class derivedfrom \"object.container.person.musicArtist\"", 0),
    ("upnp:class derivedfrom \"object.item.videoItem\"", 0),
    ("(dc:title contains \"back\\\\slash\" or upnp:album exists true) and @refID exists false", -1),
    ("upnp:class derivedfrom \"object.container\" and dc:title doesNotContain \"zzz\"", -1),
    ("dc:title = \"back\\\\slash\"", 1),
]

loop = GLib.MainLoop()
checks = {"server found": False, "renderer found": False, "search answers parsed": False,
          "titles and addresses": False, "tracks played": False, "capture exact": False}
state = {"cds": None, "avt": None, "started": False, "base": None}


def search(criteria):
    answer = call(state["cds"], "Search",
                  ["ContainerID", "SearchCriteria", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"],
                  ["0", criteria, "*", "0", "0", ""], ["Result", "NumberReturned", "TotalMatches"])
    if answer is None:
        return None, []
    objects = []
    parser = GUPnPAV.DIDLLiteParser.new()
    parser.connect("object-available", lambda p, o: objects.append(o))
    try:
        parser.parse_didl(answer["Result"])
    except GLib.Error as e:
        # GUPnP-AV refuses a DIDL-Lite without objects, which an answer with no match is.
        if not (answer["NumberReturned"] == "0" and e.message.startswith("Empty 'DIDL-Lite' node")):
            log("GUPnP-AV could not parse the answer to", criteria, ":", e.message)
            return None, []
    if len(objects) != int(answer["NumberReturned"]):
        log("parsed %d objects of %s for %s" % (len(objects), answer["NumberReturned"], criteria))
        return None, []
    return answer, objects


def frames_expected():
    want = []
    for i in range(len(NAMES)):
        track = captured(i * FRAMES, FRAMES)
        want += track + track  # by file:///, then over HTTP
    return want


def play(uri, frames_after):
    avt = state["avt"]
    log("play", uri)
    if call(avt, "SetAVTransportURI", ["InstanceID", "CurrentURI", "CurrentURIMetaData"], ["0", uri, ""], []) is None:
        return False
    if call(avt, "Play", ["InstanceID", "Speed"], ["0", "1"], []) is None:
        return False
    end = time.monotonic() + 30
    while len(audible_frames(capture)) < frames_after and time.monotonic() < end:
        time.sleep(0.05)
    got = len(audible_frames(capture))
    if got < frames_after:
        log("after", uri, "the capture holds", got, "audible frames, not", frames_after)
        return False
    # The track is over once its last frame is out: let the renderer see its end.
    end = time.monotonic() + 10
    while time.monotonic() < end:
        info = call(avt, "GetTransportInfo", ["InstanceID"], ["0"], ["CurrentTransportState"])
        if info and info["CurrentTransportState"] in ("STOPPED", "NO_MEDIA_PRESENT"):
            break
        time.sleep(0.05)
    return True


def run():
    all_parsed = True
    for criteria, count in CRITERIA:
        answer, objects = search(criteria)
        if answer is None or (count >= 0 and len(objects) != count):
            log("search", criteria, "->", None if answer is None else len(objects), "objects, expected", count)
            all_parsed = False
    checks["search answers parsed"] = all_parsed

    tracks = {}
    for name, criteria in ((NAMES[0], "dc:title contains \"slash\""), (NAMES[1], "dc:title contains \"caf\"")):
        _, objects = search("upnp:class derivedfrom \"object.item.audioItem\" and " + criteria)
        if len(objects) == 1:
            tracks[name] = objects[0]
    ok = len(tracks) == 2
    plays = []
    for name in NAMES:
        if name not in tracks:
            continue
        item = tracks[name]
        title = item.get_title()
        uri = item.get_resources()[0].get_uri()
        path = os.path.join(os.fsencode(folder), name)
        want_uri = "file://" + urllib.parse.quote(path, safe="/-._~:")
        log("track", repr(title), uri)
        ok = ok and title == os.fsdecode(name[:-4]).encode("utf-8", "surrogateescape").decode("utf-8", "replace")
        ok = ok and uri == want_uri
        hex_id = item.get_id()[1:]
        plays += [uri, state["base"] + "/media/" + hex_id + ".wav?over=http"]
    checks["titles and addresses"] = ok

    done, played = 0, True
    for uri in plays:
        done += FRAMES
        played = played and play(uri, done)
    checks["tracks played"] = played and len(plays) == 4
    frames, want = audible_frames(capture), frames_expected()
    log("capture: %d audible frames, %d expected" % (len(frames), len(want)))
    checks["capture exact"] = frames == want
    if not checks["capture exact"]:
        first_difference(frames, want)
    loop.quit()
    return False


def maybe_start():
    if state["started"] or state["cds"] is None or state["avt"] is None:
        return
    state["started"] = True
    GLib.timeout_add(300, run)


def on_server(cp, device):
    if state["cds"] is not None:
        return
    checks["server found"] = True
    log("server", device.get_friendly_name(), device.get_location())
    state["cds"] = device.get_service(CDS)
    state["base"] = re.match(r"(http://[^/]+)", device.get_location()).group(1)
    maybe_start()


def on_renderer(cp, device):
    if state["avt"] is not None:
        return
    checks["renderer found"] = True
    log("renderer", device.get_friendly_name(), device.get_location())
    state["avt"] = device.get_service(AVT)
    maybe_start()


run_control_points(iface, ((MS, on_server), (MR, on_renderer)), seconds, loop, checks)
