"""What users receive: the installed files and the DOS distribution."""
import os
import re
import subprocess
import tempfile
import unittest
import zipfile

BUILD = os.environ["BUILD_DIR"]
DOS = os.path.join(BUILD, "dos")
EIGHT_THREE = re.compile(r"^[A-Z0-9_$~!#%&'(){}^@`-]{1,8}(\.[A-Z0-9_$~!#%&'(){}^@`-]{1,3})?$")


class Install(unittest.TestCase):
    def test_install_puts_the_programs_and_the_manual_in_place(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                           stdout=subprocess.DEVNULL)
            for name in ("bin/korvanus", "bin/korvcmd"):
                self.assertTrue(os.access(os.path.join(prefix, name), os.X_OK), name)
            with open(os.path.join(prefix, "share/man/man1/korvanus.1")) as f:
                manual = f.read()
            self.assertTrue(manual.startswith(".TH KORVANUS 1"))
            for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "EXIT STATUS", "FILES"):
                self.assertIn(f'.SH {section}\n' if " " not in section else f'.SH "{section}"\n', manual)
            for word in ("COMSPEC", "KORVANUS_DRIVES", "QBASIC.BAK", "_RE$ULT_.$$$"):
                self.assertIn(word, manual)


@unittest.skipUnless(os.path.exists(os.path.join(DOS, "korvanus.zip")), "no DOS build")
class DosDistribution(unittest.TestCase):
    def setUp(self):
        self.zip = zipfile.ZipFile(os.path.join(DOS, "korvanus.zip"))
        self.addCleanup(self.zip.close)

    def test_files_with_8_3_names(self):
        names = self.zip.namelist()
        self.assertEqual(sorted(names), ["KORVANUS.COM", "KORVANUS.TXT", "KORVCMD.COM"])
        for name in names:
            self.assertRegex(name, EIGHT_THREE)
        with open(os.path.join(DOS, "KORVANUS.COM"), "rb") as f:
            self.assertEqual(self.zip.read("KORVANUS.COM"), f.read())

    def test_text_in_code_page_437_with_cr_lf(self):
        text = self.zip.read("KORVANUS.TXT")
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
