#!/usr/bin/env python3
"""Makes the pseudo-locale from the English source: reads a .ts file lupdate wrote from the
sources and writes one whose every translation is its source accented and a third longer,
in brackets, so that a layout test sees texts that are cut or crowd each other.
Placeholders (%1...), line breaks and mnemonics (&) stay as they are.

  tools/pseudo-locale.py SOURCE.ts PSEUDO.ts
"""
import math
import re
import sys
import xml.etree.ElementTree as ET

ACCENTED = dict(zip(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "áƀçđéƒğĥíĵķĺɱñóƥqŕšţúṽŵẋýžÁƁÇĐÉƑĞĤÍĴĶĹṀÑÓƤQŔŠŢÚṼŴẊÝŽ"))
FILLER = "ŀóŕéɱ íƥšúɱ đóĺóŕ šíţ áɱéţ "
KEPT = re.compile(r"%\d|%%|&&|&\w|\n")


def pseudo(text):
    out = []
    position = 0
    for m in KEPT.finditer(text):
        out.append("".join(ACCENTED.get(c, c) for c in text[position:m.start()]))
        out.append(m.group(0))
        position = m.end()
    out.append("".join(ACCENTED.get(c, c) for c in text[position:]))
    body = "".join(out)
    # A third longer than the source, the brackets included.
    pad = max(0, math.ceil(len(text) / 3) - 2)
    suffix = ""
    if pad > 0:
        words = (FILLER * (pad // len(FILLER) + 1))[: pad - 1].rstrip()
        suffix = " " + words + "·" * (pad - 1 - len(words))
    return "[" + body + suffix + "]"


def main(source, target):
    tree = ET.parse(source)
    root = tree.getroot()
    root.set("language", "en_XA")
    for message in root.iter("message"):
        text = message.findtext("source") or ""
        translation = message.find("translation")
        if translation is None:
            translation = ET.SubElement(message, "translation")
        translation.attrib.pop("type", None)
        translation.text = pseudo(text)
    tree.write(target, encoding="utf-8", xml_declaration=True)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
