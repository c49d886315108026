#!/usr/bin/python3
"""Writes the pseudo language's catalog from the template: every text bracketed, its vowels
doubled (about 40 % longer) and its letters accented, so that a screen shows at once which
texts were never marked for translation and which controls clip a longer text.
Format directives, markup tags and escapes stay as they are.

    pseudo.py TEMPLATE OUTPUT.po
"""
import re
import sys

ACCENTS = str.maketrans(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "åƀçđéƒĝĥîĵķļɱñöþǫŕšţûṽŵẋýžÅƁÇĐÉƑĜĤÎĴĶĻṀÑÖÞǪŔŠŢÛṼŴẊÝŽ")
# printf and strftime directives, Pango tags, and the backslash escapes of the PO file.
KEEP = re.compile(r"%(?:\d+\$)?[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|L|z|j|t)?[diouxXeEfFgGsScpn%ABHIMSYbdklmy]"
                  r"|<[^>]*>|\\.")


def pseudo_text(s):
    # Line breaks at either end stay outside the brackets, as gettext wants them kept.
    lead = re.match(r"^(?:\\n)*", s).group(0)
    s = s[len(lead):]
    trail = re.search(r"(?:\\n)*$", s).group(0)
    s = s[:len(s) - len(trail)]
    out, pos = [], 0
    for m in KEEP.finditer(s):
        out.append(stretch(s[pos:m.start()]))
        out.append(m.group(0))
        pos = m.end()
    out.append(stretch(s[pos:]))
    return lead + "[" + "".join(out) + "]" + trail


def stretch(s):
    return "".join(c + c if c in "aeiouAEIOU" else c for c in s).translate(ACCENTS)


def parse_block(block):
    """The keywords of one entry with their raw (still escaped) texts, and its comment lines."""
    fields, comments, key = {}, [], None
    for line in block:
        if line.startswith("#"):
            comments.append(line)
        elif line.startswith('"'):
            fields[key] += line[1:-1]
        else:
            key, text = line.split(" ", 1)
            fields[key] = text.strip()[1:-1]
    return fields, comments


def main(src, dst):
    blocks = open(src, encoding="utf-8").read().strip().split("\n\n")
    out = []
    for block in blocks:
        f, comments = parse_block(block.splitlines())
        if "msgid" not in f or any(c.startswith("#~") for c in comments):
            continue
        out += [c for c in comments if c.startswith("#,") and "fuzzy" not in c]
        if "msgctxt" in f:
            out.append('msgctxt "%s"' % f["msgctxt"])
        out.append('msgid "%s"' % f["msgid"])
        if f["msgid"] == "":
            out.append('msgstr ""')
            out.append('"Project-Id-Version: vantle\\n"')
            out.append('"Language: qps\\n"')
            out.append('"MIME-Version: 1.0\\n"')
            out.append('"Content-Type: text/plain; charset=UTF-8\\n"')
            out.append('"Content-Transfer-Encoding: 8bit\\n"')
            out.append('"Plural-Forms: nplurals=2; plural=(n != 1);\\n"')
        elif "msgid_plural" in f:
            out.append('msgid_plural "%s"' % f["msgid_plural"])
            out.append('msgstr[0] "%s"' % pseudo_text(f["msgid"]))
            out.append('msgstr[1] "%s"' % pseudo_text(f["msgid_plural"]))
        else:
            out.append('msgstr "%s"' % pseudo_text(f["msgid"]))
        out.append("")
    open(dst, "w", encoding="utf-8").write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
