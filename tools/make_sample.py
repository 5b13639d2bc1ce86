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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--variant", choices=sorted(FIELDS), default="unpatched")
    parser.add_argument("--length", type=int, default=LENGTH)
    args = parser.parse_args()
    with open(args.out, "wb") as f:
        f.write(sample(args.variant, args.length))


if __name__ == "__main__":
    main()
