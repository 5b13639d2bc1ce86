#!/usr/bin/env python3
"""Makes the DOS distribution: KORVANUS.TXT in code page 437 with CR LF line
ends, and a zip file with it and the two programs.

  make_dist.py TEXT-SOURCE DOS-BUILD-FOLDER
"""
import os
import sys
import zipfile


def main():
    source, folder = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    data = text.replace("\r\n", "\n").replace("\n", "\r\n").encode("cp437")
    with open(os.path.join(folder, "KORVANUS.TXT"), "wb") as f:
        f.write(data)
    with zipfile.ZipFile(os.path.join(folder, "korvanus.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for name in ("KORVANUS.COM", "KORVCMD.COM", "KORVANUS.TXT"):
            z.write(os.path.join(folder, name), name)


if __name__ == "__main__":
    main()
