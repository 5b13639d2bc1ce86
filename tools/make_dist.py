#!/usr/bin/env python3
"""Makes the DOS distribution: KORVANUS.TXT, FILE_ID.DIZ and LICENSE.TXT in
code page 437 with CR LF line ends; KORVxyz.ZIP (8.3, for version x.y.z)
with them and the two programs; and KORVANUS.ZIP, the same as a FreeDOS
package (APPINFO\\KORVANUS.LSM, BIN\\, DOC\\KORVANUS\\, and the sources
zipped in SOURCE\\KORVANUS\\SOURCES.ZIP).

  make_dist.py VERSION DATE SOURCE-FOLDER DOS-BUILD-FOLDER
"""
import os
import sys
import zipfile

TEXTS = {"KORVANUS.TXT": "doc/KORVANUS.TXT", "FILE_ID.DIZ": "doc/FILE_ID.DIZ",
         "LICENSE.TXT": "LICENSE", "KORVANUS.LSM": "doc/KORVANUS.LSM"}
PROGRAMS = ("KORVANUS.COM", "KORVCMD.COM")
# What the sources are, below the source folder; the build's CMakeLists.txt
# globs the same folders for its dependencies.
SOURCES = ("CMakeLists.txt", "LICENSE", "README.md", ".gitignore", ".ci", "doc", "src", "tests",
           "tools")
LEFT_OUT = ("__pycache__",)


def dos_text(source, version, date):
    with open(source, encoding="utf-8") as f:
        text = f.read().replace("@VERSION@", version).replace("@DATE@", date)
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("cp437")


def archive_name(version):
    return "KORV" + "".join(version.split(".")[:3]) + ".ZIP"


def source_files(source):
    """The source files, as paths relative to the source folder, sorted; a
    build folder inside one of the folders is left out."""
    found = []
    for top in SOURCES:
        path = os.path.join(source, top)
        if os.path.isfile(path):
            found.append(top)
        for folder, subfolders, files in os.walk(path):
            subfolders[:] = [d for d in subfolders if d not in LEFT_OUT
                             and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))]
            found += [os.path.relpath(os.path.join(folder, f), source) for f in files]
    return sorted(found)


def main():
    version, date, source, folder = sys.argv[1:5]
    for name, path in TEXTS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(dos_text(os.path.join(source, path), version, date))
    with zipfile.ZipFile(os.path.join(folder, archive_name(version)), "w", zipfile.ZIP_DEFLATED) as z:
        for name in PROGRAMS + ("KORVANUS.TXT", "FILE_ID.DIZ", "LICENSE.TXT"):
            z.write(os.path.join(folder, name), name)
    # A FreeDOS package: what goes where below the folder it is installed in.
    layout = {"APPINFO/KORVANUS.LSM": "KORVANUS.LSM",
              "BIN/KORVANUS.COM": "KORVANUS.COM", "BIN/KORVCMD.COM": "KORVCMD.COM",
              "DOC/KORVANUS/KORVANUS.TXT": "KORVANUS.TXT",
              "DOC/KORVANUS/LICENSE.TXT": "LICENSE.TXT"}
    sources = os.path.join(folder, "SOURCES.ZIP")
    with zipfile.ZipFile(sources, "w", zipfile.ZIP_DEFLATED) as z:
        for name in source_files(source):
            z.write(os.path.join(source, name), name)
    layout["SOURCE/KORVANUS/SOURCES.ZIP"] = "SOURCES.ZIP"
    with zipfile.ZipFile(os.path.join(folder, "KORVANUS.ZIP"), "w", zipfile.ZIP_DEFLATED) as z:
        for inside, name in layout.items():
            z.write(os.path.join(folder, name), inside)


if __name__ == "__main__":
    main()
