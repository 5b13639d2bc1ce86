#!/usr/bin/env python3
"""Makes the DOS distribution: KORVANUS.TXT and FILE_ID.DIZ in code page 437
with CR LF line ends, and korvanus-VERSION.zip with them and the two programs.

  make_dist.py VERSION DOC-FOLDER DOS-BUILD-FOLDER
"""
import os
import sys
import zipfile


TEXTS = ("KORVANUS.TXT", "FILE_ID.DIZ")


def dos_text(source, version):
    with open(source, encoding="utf-8") as f:
        text = f.read().replace("@VERSION@", version)
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("cp437")


def main():
    version, docs, folder = sys.argv[1:4]
    for name in TEXTS:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(dos_text(os.path.join(docs, name), version))
    archive = os.path.join(folder, f"korvanus-{version}.zip")
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for name in ("KORVANUS.COM", "KORVCMD.COM") + TEXTS:
            z.write(os.path.join(folder, name), name)


if __name__ == "__main__":
    main()
