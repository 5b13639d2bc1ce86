#!/usr/bin/env python3
"""Makes stand-in QBASIC.EXE files: filler bytes of the right length with the
six bytes the patch looks at. No real QBASIC.EXE is used anywhere.

  make_sample.py OUT [--variant unpatched|patched|lower|other|blanks]
                     [--length N]
"""
import argparse

LENGTH = 194309
FIELD_OFFSET = 187504
FIELDS = {
    "unpatched": b"*.TXT\0",
    "patched": b"*.*\0\0\0",
    "lower": b"*.txt\0",
    "other": b"*.TXTX",
    "blanks": b"*.*   ",
}


def sample(variant="unpatched", length=LENGTH):
    # An "MZ" header and a repeating filler, so that no other six bytes
    # anywhere look like the field.
    data = bytearray((i * 7 + 3) & 0xFF for i in range(length))
    data[0:2] = b"MZ"
    field = FIELDS[variant]
    if length >= FIELD_OFFSET + len(field):
        data[FIELD_OFFSET:FIELD_OFFSET + len(field)] = field
    return bytes(data)


def main():
    parser = argparse.ArgumentParser(
        description="Makes a stand-in QBASIC.EXE: filler bytes of the right length with the six"
                    " bytes the patch looks at. No real QBASIC.EXE is used anywhere.")
    parser.add_argument("out", help="the file to write")
    parser.add_argument("--variant", choices=sorted(FIELDS), default="unpatched",
                        help="what the six bytes at offset %d hold: *.TXT and a zero byte"
                             " (unpatched, the default), *.* and three (patched), or one of"
                             " the values no run accepts" % FIELD_OFFSET)
    parser.add_argument("--length", type=int, default=LENGTH,
                        help="the file's length in bytes (default %(default)s, the expected one)")
    args = parser.parse_args()
    with open(args.out, "wb") as f:
        f.write(sample(args.variant, args.length))


if __name__ == "__main__":
    main()
