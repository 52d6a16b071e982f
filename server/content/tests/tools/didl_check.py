#!/usr/bin/python3
# DIDL-Lite as a third-party control point reads it: GUPnP-AV's DIDLLiteParser over the
# Result of a Browse (or Search) answer. GUPnP-AV's parser recovers from broken XML, so
# the text is first read by a strict XML parser, and every object must come out whole.
#   problems(didl, number_returned) -> list of texts, empty when the answer is sound
import xml.etree.ElementTree as ElementTree

import gi
gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GUPnPAV  # noqa: E402


def problems(didl, number_returned=None):
    """What is wrong with one DIDL-Lite document; number_returned is the answer's count."""
    found = []
    try:
        ElementTree.fromstring(didl)
    except ElementTree.ParseError as e:
        return ["not well-formed XML: %s" % e]
    objects = []
    parser = GUPnPAV.DIDLLiteParser()
    parser.connect("object-available", lambda _parser, o: objects.append(o))
    try:
        parser.parse_didl(didl)
    except GLib.Error as e:
        return ["GUPnP-AV refused it: %s" % e.message]
    if number_returned is not None and len(objects) != number_returned:
        found.append("%d objects where NumberReturned is %d" % (len(objects), number_returned))
    for o in objects:
        name = o.get_id() or "<no id>"
        if not o.get_id():
            found.append("an object without an id")
        if o.get_parent_id() is None:
            found.append("%s: no parentID" % name)
        if not o.get_title():
            found.append("%s: no dc:title" % name)
        kind = o.get_upnp_class() or ""
        if not kind.startswith("object."):
            found.append("%s: upnp:class %r" % (name, kind))
        if isinstance(o, GUPnPAV.DIDLLiteItem):
            resources = o.get_resources()
            if not resources:
                found.append("%s: an item without a res element" % name)
            for r in resources:
                if r.get_protocol_info() is None or not r.get_uri():
                    found.append("%s: a res without protocolInfo or address" % name)
    return found


if __name__ == "__main__":
    import sys
    text = sys.stdin.read()
    result = problems(text, int(sys.argv[1]) if len(sys.argv) > 1 else None)
    for p in result:
        print(p)
    sys.exit(1 if result else 0)
