"""What users receive: the installed files and the DOS distribution."""
import os
import re
import subprocess
import tempfile
import unittest
import zipfile

BUILD = os.environ["BUILD_DIR"]
VERSION = os.environ["KORVANUS_VERSION"]
DOS = os.path.join(BUILD, "dos")
ZIP = os.path.join(DOS, f"korvanus-{VERSION}.zip")
EIGHT_THREE = re.compile(r"^[A-Z0-9_$~!#%&'(){}^@`-]{1,8}(\.[A-Z0-9_$~!#%&'(){}^@`-]{1,3})?$")


class Install(unittest.TestCase):
    def test_install_puts_the_programs_and_the_manuals_in_place(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                           stdout=subprocess.DEVNULL)
            for name in ("bin/korvanus", "bin/korvcmd"):
                path = os.path.join(prefix, name)
                self.assertTrue(os.access(path, os.X_OK), name)
                with open(path, "rb") as f:
                    data = f.read()
                self.assertNotIn(b".symtab", data, f"{name} is not stripped")
                self.assertNotIn(b".debug_info", data, f"{name} is not stripped")
            manuals = {}
            for page in ("korvanus", "korvcmd"):
                with open(os.path.join(prefix, f"share/man/man1/{page}.1")) as f:
                    manuals[page] = f.read()
                self.assertTrue(manuals[page].startswith(f".TH {page.upper()} 1"))
                self.assertIn(f'"KORVANUS {VERSION}"', manuals[page])
                self.assertNotIn("@", manuals[page].replace("@ONLY", ""))
            manual = manuals["korvanus"]
            for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTCOMES", "ENVIRONMENT",
                            "EXIT STATUS", "FILES", "EXAMPLES", "SEE ALSO"):
                self.assertIn(f'.SH {section}\n' if " " not in section else f'.SH "{section}"\n', manual)
            for word in ("COMSPEC", "KORVANUS_DRIVES", "QBASIC.BAK", "_RE$ULT_.$$$",
                         "Program has been successfully patched.", "korvcmd (1)"):
                self.assertIn(word, manual)
            self.assertTrue(os.path.isfile(os.path.join(prefix, "share/doc/korvanus/README.md")))
            if os.path.exists(ZIP):
                for name in ("KORVANUS.COM", "KORVCMD.COM", "KORVANUS.TXT", "FILE_ID.DIZ",
                             f"korvanus-{VERSION}.zip"):
                    self.assertTrue(os.path.isfile(os.path.join(prefix, "share/korvanus/dos", name)), name)


@unittest.skipUnless(os.path.exists(ZIP), "no DOS build")
class DosDistribution(unittest.TestCase):
    def setUp(self):
        self.zip = zipfile.ZipFile(ZIP)
        self.addCleanup(self.zip.close)

    def test_files_with_8_3_names(self):
        names = self.zip.namelist()
        self.assertEqual(sorted(names), ["FILE_ID.DIZ", "KORVANUS.COM", "KORVANUS.TXT", "KORVCMD.COM"])
        for name in names:
            self.assertRegex(name, EIGHT_THREE)
        with open(os.path.join(DOS, "KORVANUS.COM"), "rb") as f:
            self.assertEqual(self.zip.read("KORVANUS.COM"), f.read())

    def test_file_id_diz_is_a_short_description(self):
        text = self.zip.read("FILE_ID.DIZ")
        self.assertTrue(text.endswith(b"\r\n"))
        lines = text.split(b"\r\n")[:-1]
        self.assertLessEqual(len(lines), 10)
        self.assertTrue(all(0 < len(line) <= 45 for line in lines), lines)
        self.assertTrue(lines[0].startswith(f"KORVANUS {VERSION}".encode()))
        self.assertEqual(text.decode("cp437").encode("cp437"), text)

    def test_text_in_code_page_437_with_cr_lf(self):
        text = self.zip.read("KORVANUS.TXT")
        self.assertTrue(text.startswith(f"KORVANUS {VERSION}\r\n".encode()))
        self.assertIn(b"SET COMSPEC=KORVCMD.COM", text)
        self.assertTrue(text.endswith(b"\r\n"))
        self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))
        self.assertEqual(text.count(b"\r"), text.count(b"\r\n"))
        self.assertIn(b"\xcd" * 8, text)  # the double rule, as one byte each
        self.assertEqual(text.decode("cp437").encode("cp437"), text)
        for word in (b"MS-DOS 6.0", b"80386", b"QBASIC.BAK", b"_RE$ULT_.$$$",
                     b"COPY C:\\DOS\\QBASIC.BAK C:\\DOS\\QBASIC.EXE"):
            self.assertIn(word, text)
        for line in text.split(b"\r\n"):
            self.assertLessEqual(len(line), 79)


if __name__ == "__main__":
    unittest.main()
