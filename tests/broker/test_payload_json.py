#!/usr/bin/python3
"""The broker's JSON payloads, read back by Python's JSON parser: hostile
simple values (quotes, backslashes, every control character, invalid UTF-8)
and hostile element items come back as the text they carry (invalid bytes as
U+FFFD), and element items map to objects as the README says.

payload_print (built beside this test) prints the payload of one event made
from its arguments."""

import json
import os
import subprocess
import sys
import unittest

PRINT = os.environ.get("PAYLOAD_PRINT", os.path.join(os.path.dirname(__file__), "payload_print"))

REPLACEMENT = "\ufffd"


def collapsed(text):
    """@text with each run of U+FFFD as one: how many an invalid sequence
    becomes is the library's choice."""
    while REPLACEMENT * 2 in text:
        text = text.replace(REPLACEMENT * 2, REPLACEMENT)
    return text


def payload(*items, topic="tns1:Device/Trigger/DigitalInput"):
    """The parsed payload for @items: (group, kind, name, value) with value bytes or str."""
    args = [PRINT.encode(), topic.encode()]
    for group, kind, name, value in items:
        args += [group.encode(), kind.encode(), name.encode() if isinstance(name, str) else name,
                 value.encode() if isinstance(value, str) else value]
    r = subprocess.run(args, capture_output=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("payload_print failed: %r" % r.stderr)
    # json.loads on bytes insists on valid UTF-8, as a subscriber would.
    return json.loads(r.stdout)


CONTROL = "".join(chr(c) for c in range(1, 0x20)) + "\x7f"

SIMPLE_CASES = [
    # (name, value sent, value expected back)
    ("quotes and backslashes", '"a\\"b\\\\c"\\', '"a\\"b\\\\c"\\'),
    ("every control character", CONTROL, CONTROL),
    ("json and html fragments", '"},"Data":{"x":"1"}, </script><!--', '"},"Data":{"x":"1"}, </script><!--'),
    ("non-ascii", "caf\u00e9 \u2603 \U0001f4f7 \u2028\u2029", "caf\u00e9 \u2603 \U0001f4f7 \u2028\u2029"),
    ("empty", "", ""),
    ("lone continuation byte", b"a\x80b", "a" + REPLACEMENT + "b"),
    ("truncated sequence at the end", b"ok\xe2\x82", "ok" + REPLACEMENT),
    ("overlong slash", b"\xc0\xafx", REPLACEMENT + "x"),
    ("surrogate half", b"\xed\xa0\x80", REPLACEMENT),
    ("latin-1 text", b"Stra\xdfe", "Stra" + REPLACEMENT + "e"),
]


class SimpleValues(unittest.TestCase):

    def test_hostile_values_come_back_as_sent(self):
        for name, value, expected in SIMPLE_CASES:
            with self.subTest(name):
                p = payload(("source", "simple", "InputToken", value), ("data", "simple", "Text", value))
                for group, item in (("Source", "InputToken"), ("Data", "Text")):
                    self.assertEqual(collapsed(p[group][item]), expected)
                self.assertEqual(sorted(p), ["Data", "Source", "UtcTime"])

    def test_hostile_names_stay_names(self):
        p = payload(("data", "simple", b'a"b\\c\n\xff', "v"), ("key", "simple", "K", "k"))
        self.assertEqual(p["Data"], {'a"b\\c\n' + REPLACEMENT: "v"})
        self.assertEqual(p["Key"], {"K": "k"})


TT = 'xmlns:tt="http://www.onvif.org/ver10/schema"'

ELEMENT_CASES = [
    ("attributes and repeated children",
     '<tt:Polygon %s><tt:Point x="0.1" y="0.2"/><tt:Point x="0.3" y="0.4"/><tt:Name>door</tt:Name></tt:Polygon>' % TT,
     {"Polygon": {"Point": [{"x": "0.1", "y": "0.2"}, {"x": "0.3", "y": "0.4"}], "Name": "door"}}),
    ("entities and character references",
     '<a q="&quot;&amp;&lt;&#9;&#x2603;">&lt;/a&gt;&amp;&#34;\\</a>',
     {"a": {"q": '"&<\t\u2603'}}),
    ("text alone is a string", '<a>&lt;/a&gt;&amp;&#34;\\</a>', {"a": '</a>&"\\'}),
    ("a foreign namespace and a default one",
     '<x:Box xmlns:x="urn:example:x" xmlns="urn:example:d"><x:Side n="1"/><Top/></x:Box>',
     {"Box": {"Side": {"n": "1"}, "Top": ""}}),
    ("non-ascii names and text", '<caf\u00e9 \u00e9t\u00e9="\u2603">\U0001f4f7</caf\u00e9>',
     {"caf\u00e9": {"\u00e9t\u00e9": "\u2603"}}),
    ("invalid utf-8 in text", b'<a>x\xffy</a>', None),
    ("not xml at all", 'just "text" \\ here', 'just "text" \\ here'),
    ("unclosed", '<a><b>', '<a><b>'),
    ("two roots", '<a/><b/>', None),
]


class ElementItems(unittest.TestCase):

    def test_hostile_element_items_parse(self):
        for name, xml, expected in ELEMENT_CASES:
            with self.subTest(name):
                got = payload(("data", "element", "Region", xml), ("data", "simple", "After", "1"))
                self.assertEqual(got["Data"]["After"], "1")
                if expected is not None:
                    self.assertEqual(got["Data"]["Region"], expected)

    def test_deep_nesting_still_parses(self):
        xml = "<a>" * 200 + "x" + "</a>" * 200
        got = payload(("data", "element", "Deep", xml))["Data"]["Deep"]
        depth = 0
        while isinstance(got, dict):
            got = got["a"]
            depth += 1
        self.assertIn(depth, (1, 200))


if __name__ == "__main__":
    unittest.main(verbosity=2)
