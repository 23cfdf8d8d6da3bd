"""Answers for the tests of the suite's texts from an implementation other
than the suite's own: Python's UTF-8 decoder, its Unicode database and its
XML parser (expat).

  text_reference.py decode IN OUT
      IN holds records, each a 4-byte little-endian length and that many
      bytes. OUT gets each record, framed the same way, decoded as UTF-8
      with every maximal invalid subpart replaced by U+FFFD (the "replace"
      error handler) and encoded back as UTF-8.
  text_reference.py categories OUT
      OUT gets the version of Python's Unicode database on a line, then the
      general category of each code point from U+0000 to U+10FFFF, two
      letters each, then on a line of their own the code points, in hex and
      comma-separated, whose bidirectional class is an explicit embedding,
      override or isolate, or their end (LRE, RLE, LRO, RLO, PDF, LRI, RLI,
      FSI, PDI).
  text_reference.py xml IN OUT
      IN holds records framed as for decode. OUT gets, on a line, the code
      points in hex and comma-separated that expat refuses in a document,
      each alone in an element's text (markup characters escaped); then, for each record, "1" when a
      document holding it both as an element's text and as an attribute's
      value (escaped as XML escapes them) parses and gives it back exactly,
      else "0".

Everything goes through files: one run answers a whole batch.
"""
import struct
import sys
import unicodedata
import xml.parsers.expat
from xml.sax.saxutils import escape, quoteattr


def decode(source, target):
    with open(source, "rb") as f:
        data = memoryview(f.read())
    with open(target, "wb") as out:
        at = 0
        while at < len(data):
            (length,) = struct.unpack_from("<I", data, at)
            at += 4
            text = str(data[at:at + length], "utf-8", "replace").encode("utf-8")
            at += length
            out.write(struct.pack("<I", len(text)))
            out.write(text)


def categories(target):
    with open(target, "w", encoding="ascii") as out:
        out.write(unicodedata.unidata_version + "\n")
        out.write("".join(unicodedata.category(chr(c)) for c in range(0x110000)))
        explicit = {"LRE", "RLE", "LRO", "RLO", "PDF", "LRI", "RLI", "FSI", "PDI"}
        out.write("\n" + ",".join("%x" % c for c in range(0x110000)
                                  if unicodedata.bidirectional(chr(c)) in explicit))


def records(source):
    with open(source, "rb") as f:
        data = memoryview(f.read())
    at = 0
    while at < len(data):
        (length,) = struct.unpack_from("<I", data, at)
        at += 4
        yield bytes(data[at:at + length])
        at += length


def parses(document):
    """The text of the root element and its "v" attribute, or None when
    expat refuses the document."""
    parser = xml.parsers.expat.ParserCreate("UTF-8")
    found = {"text": [], "value": None}
    parser.StartElementHandler = lambda name, attributes: found.update(value=attributes.get("v"))
    parser.CharacterDataHandler = found["text"].append
    try:
        parser.Parse(document, True)
    except xml.parsers.expat.ExpatError:
        return None
    return "".join(found["text"]), found["value"]


def refused(first, last):
    """The scalar values from first to last that expat refuses, found by
    halving the ranges it refuses."""
    chars = "".join(chr(c) for c in range(first, last + 1) if not 0xD800 <= c <= 0xDFFF)
    if not chars or parses(("<a>" + escape(chars) + "</a>").encode("utf-8")) is not None:
        return []
    if first == last:
        return [first]
    middle = (first + last) // 2
    return refused(first, middle) + refused(middle + 1, last)


def element(text):
    # As GoogleTest writes them: the line breaks and tab of an attribute as
    # character references, so that they come back as they were.
    value = quoteattr(text, {"\n": "&#x0A;", "\r": "&#x0D;", "\t": "&#x09;"})
    return "<a v=%s>%s</a>" % (value, escape(text, {"\r": "&#x0D;"}))


def parses_all(texts):
    """Each text as read back from one document of them all, or None when
    expat refuses it."""
    parser = xml.parsers.expat.ParserCreate("UTF-8")
    back = []
    parser.StartElementHandler = lambda name, attributes: back.append([attributes.get("v"), ""]) if name == "a" else None
    def text(data):
        if back:
            back[-1][1] += data
    parser.CharacterDataHandler = text
    try:
        parser.Parse(("<r>" + "".join(element(t) for t in texts) + "</r>").encode("utf-8"), True)
    except xml.parsers.expat.ExpatError:
        return None
    return back


def xml_check(source, target):
    texts = [record.decode("utf-8") for record in records(source)]
    back = parses_all(texts)
    if back is not None and len(back) == len(texts):
        answers = ["1" if b == [t, t] else "0" for b, t in zip(back, texts)]
    else:
        answers = ["1" if parses(element(t).encode("utf-8")) == (t, t) else "0" for t in texts]
    with open(target, "w", encoding="ascii") as out:
        out.write(",".join("%x" % c for c in refused(0, 0x10FFFF)) + "\n" + "".join(answers))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "decode":
        decode(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "categories":
        categories(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "xml":
        xml_check(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
