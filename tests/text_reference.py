"""Answers for the tests of the suite's texts from an implementation other
than the suite's own: Python's UTF-8 decoder and its Unicode database.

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

Everything goes through files: one run answers a whole batch.
"""
import struct
import sys
import unicodedata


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


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "decode":
        decode(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "categories":
        categories(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
