"""What users receive: the installed files, the Debian package, the DOS
distribution and its FreeDOS package."""
import gzip
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

BUILD = os.environ["BUILD_DIR"]
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
VERSION = os.environ["KORVANUS_VERSION"]
DOS = os.path.join(BUILD, "dos")
ZIP_NAME = "KORV" + VERSION.replace(".", "") + ".ZIP"
ZIP = os.path.join(DOS, ZIP_NAME)
FREEDOS_ZIP = os.path.join(DOS, "KORVANUS.ZIP")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import make_sample  # noqa: E402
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
                with gzip.open(os.path.join(prefix, f"share/man/man1/{page}.1.gz"), "rt") as f:
                    manuals[page] = f.read()
                self.assertTrue(manuals[page].startswith(f".TH {page.upper()} 1"))
                self.assertIn(f'"KORVANUS {VERSION}"', manuals[page])
                self.assertNotIn("@", manuals[page].replace("@ONLY", ""))
            manual = manuals["korvanus"]
            for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTCOMES", "ENVIRONMENT",
                            "EXIT STATUS", "FILES", "EXAMPLES", "REPORTING BUGS", "SEE ALSO"):
                self.assertIn(f'.SH {section}\n' if " " not in section else f'.SH "{section}"\n', manual)
            for word in ("COMSPEC", "KORVANUS_DRIVES", "QBASIC.BAK", "_RE$ULT_.$$$",
                         "Program has been successfully patched.", "korvcmd (1)", "\\-\\-check",
                         "\\-\\-undo", "MIT", "/usr/share/korvanus/dos", "KORVCMD_VERSION", "TERM=dumb",
                         "iconv \\-f CP437 \\-t UTF\\-8 | tr \\-d '\\er'"):
                self.assertIn(word, manual)
            for name in ("README.md", "copyright", "changelog.gz"):
                self.assertTrue(os.path.isfile(os.path.join(prefix, "share/doc/korvanus", name)), name)
            with open(os.path.join(prefix, "share/doc/korvanus/copyright")) as f:
                self.assertIn("Permission is hereby granted, free of charge", f.read())
            # What apropos finds: the NAME line as man-db reads it.
            self.assertTrue(shutil.which("lexgrog"), "no lexgrog (tools/install-deps.sh test installs man-db)")
            whatis = subprocess.run(["lexgrog", os.path.join(prefix, "share/man/man1/korvanus.1.gz")],
                                    stdout=subprocess.PIPE, text=True, check=True).stdout
            for word in ("QBASIC", "EDIT", "MS-DOS"):
                self.assertIn(word, whatis)
            if os.path.exists(ZIP):
                for name in ("KORVANUS.COM", "KORVCMD.COM", "KORVANUS.TXT", "FILE_ID.DIZ",
                             "LICENSE.TXT", ZIP_NAME, "KORVANUS.ZIP"):
                    self.assertTrue(os.path.isfile(os.path.join(prefix, "share/korvanus/dos", name)), name)


    def test_the_readmes_removal_leaves_nothing_behind(self):
        # Its two lines after the install, into a prefix of their own; what
        # stays are the folders Debian's /usr/local has before any install.
        with open(os.path.join(SOURCE, "README.md")) as f:
            lines = f.read().split("\n")
        at = next(i for i, line in enumerate(lines)
                  if line.startswith("xargs -d '\\n' rm -f < build/install_manifest.txt"))
        recipe = "\n".join(lines[at:at + 3])
        self.assertIn("rmdir", recipe)
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                           stdout=subprocess.DEVNULL)
            script = (recipe.replace("build/install_manifest.txt",
                                     shlex.quote(os.path.join(BUILD, "install_manifest.txt")))
                      .replace("/usr/local", shlex.quote(prefix)))
            subprocess.run(["bash", "-e", "-c", script], check=True)
            left = sorted(os.path.relpath(os.path.join(folder, name), prefix)
                          for folder, folders, files in os.walk(prefix) for name in folders + files)
            self.assertEqual(left, ["bin", "share", "share/man"])


@unittest.skipUnless(shutil.which("cpack") and shutil.which("dpkg-deb"), "no cpack or dpkg-deb")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="korvanus-deb-")
        subprocess.run(["cpack", "-G", "DEB", "-B", cls.folder], cwd=BUILD, check=True,
                       stdout=subprocess.DEVNULL)
        cls.deb = os.path.join(cls.folder, f"korvanus_{VERSION}_amd64.deb")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def dpkg_deb(self, *args):
        return subprocess.run(["dpkg-deb", *args], check=True, stdout=subprocess.PIPE,
                              text=True).stdout

    def test_control_fields(self):
        fields = dict(line.strip().split(": ", 1) for line in self.dpkg_deb("-f", self.deb).splitlines()
                      if ": " in line and not line.startswith(" "))
        self.assertEqual(fields["Package"], "korvanus")
        self.assertEqual(fields["Version"], VERSION)
        self.assertNotIn("Depends", fields)  # static programs
        # The project's address, no person's.
        self.assertRegex(fields["Maintainer"], r"^The KORVANUS developers <[\w.-]+@[\w-]+(\.[\w-]+)+>$")
        self.assertNotIn("localhost", fields["Maintainer"])

    def test_changelog_names_this_version_and_the_maintainer(self):
        root = os.path.join(self.folder, "changelog-root")
        self.dpkg_deb("-x", self.deb, root)
        with gzip.open(os.path.join(root, "usr/share/doc/korvanus/changelog.gz"), "rt") as f:
            text = f.read()
        self.assertTrue(text.startswith(f"korvanus ({VERSION}) unstable; urgency="), text)
        maintainer = self.dpkg_deb("-f", self.deb, "Maintainer").strip()
        self.assertRegex(text, r"\n -- " + re.escape(maintainer) + r"  \w{3}, \d{2} \w{3} \d{4} ")

    def test_files(self):
        names = {line.split()[-1].lstrip(".") for line in self.dpkg_deb("-c", self.deb).splitlines()}
        for name in ("/usr/bin/korvanus", "/usr/bin/korvcmd", "/usr/share/man/man1/korvanus.1.gz",
                     "/usr/share/man/man1/korvcmd.1.gz", "/usr/share/doc/korvanus/copyright",
                     "/usr/share/doc/korvanus/README.md", f"/usr/share/korvanus/dos/{ZIP_NAME}"):
            self.assertIn(name, names)

    def test_unpacked_program_patches_with_nothing_set(self):
        root = os.path.join(self.folder, "root")
        self.dpkg_deb("-x", self.deb, root)
        drive = os.path.join(self.folder, "drive")
        os.makedirs(os.path.join(drive, "DOS"))
        with open(os.path.join(drive, "DOS", "QBASIC.EXE"), "wb") as f:
            f.write(make_sample.sample())
        result = subprocess.run([os.path.join(root, "usr/bin/korvanus"), drive], env={},
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=60)
        self.assertTrue(result.stdout.endswith(b"Program has been successfully patched.\r\n"))

    def test_lintian_finds_no_error_and_no_warning(self):
        # Overrides only with their reasons, and each still in use.
        self.assertTrue(shutil.which("lintian"), "no lintian (tools/install-deps.sh test installs it)")
        # lintian leaves files in its temporary folder: one of the test's own.
        scratch = tempfile.mkdtemp(prefix="korvanus-lintian-")
        self.addCleanup(shutil.rmtree, scratch, True)
        result = subprocess.run(["lintian", "--fail-on", "none", "--display-info", "--show-overrides",
                                 self.deb], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, TMPDIR=scratch))
        print("\nlintian:\n" + result.stdout, file=sys.stderr)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual([line for line in lines if line[:2] in ("E:", "W:", "I:")], [])
        self.assertTrue(any("statically-linked-binary" in line for line in lines), result.stdout)
        for i, line in enumerate(lines):
            if line.startswith("O:"):
                reason = next(other for other in reversed(lines[:i]) if not other.startswith("O:"))
                self.assertTrue(reason.startswith("N:"), f"no reason given for {line}")


@unittest.skipUnless(os.path.exists(ZIP), "no DOS build")
class DosDistribution(unittest.TestCase):
    def setUp(self):
        self.zip = zipfile.ZipFile(ZIP)
        self.addCleanup(self.zip.close)

    def test_files_with_8_3_names(self):
        self.assertRegex(ZIP_NAME, EIGHT_THREE)
        names = self.zip.namelist()
        self.assertEqual(sorted(names), ["FILE_ID.DIZ", "KORVANUS.COM", "KORVANUS.TXT", "KORVCMD.COM",
                                         "LICENSE.TXT"])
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
        self.assertIn(b"SET COMSPEC=C:\\KORVANUS\\KORVCMD.COM", text)
        self.assertIn(b"SET COMSPEC=Z:\\COMMAND.COM", text)
        self.assertIn(b"It takes no options", text)
        self.assertIn(b"UNZIP", text)
        self.assertTrue(text.endswith(b"\r\n"))
        self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))
        self.assertEqual(text.count(b"\r"), text.count(b"\r\n"))
        self.assertIn(b"\xcd" * 8, text)  # the double rule, as one byte each
        self.assertEqual(text.decode("cp437").encode("cp437"), text)
        for word in (b"MS-DOS 6.0", b"80386", b"QBASIC.BAK", b"_RE$ULT_.$$$",
                     b"COPY C:\\DOS\\QBASIC.BAK C:\\DOS\\QBASIC.EXE",
                     b"FC /B C:\\DOS\\QBASIC.BAK C:\\DOS\\QBASIC.EXE", b"mcopy -i"):
            self.assertIn(word, text)
        for line in text.split(b"\r\n"):
            self.assertLessEqual(len(line), 79)


@unittest.skipUnless(os.path.exists(FREEDOS_ZIP), "no DOS build")
class FreeDosPackage(unittest.TestCase):
    def setUp(self):
        self.zip = zipfile.ZipFile(FREEDOS_ZIP)
        self.addCleanup(self.zip.close)

    def test_layout(self):
        self.assertEqual(sorted(self.zip.namelist()), [
            "APPINFO/KORVANUS.LSM", "BIN/KORVANUS.COM", "BIN/KORVCMD.COM",
            "DOC/KORVANUS/KORVANUS.TXT", "DOC/KORVANUS/LICENSE.TXT",
            "SOURCE/KORVANUS/SOURCES.ZIP"])
        for name in self.zip.namelist():
            for part in name.split("/"):
                self.assertRegex(part, EIGHT_THREE)
        with open(os.path.join(DOS, "KORVCMD.COM"), "rb") as f:
            self.assertEqual(self.zip.read("BIN/KORVCMD.COM"), f.read())

    def test_sources_are_those_it_was_built_from(self):
        source = SOURCE
        with zipfile.ZipFile(io.BytesIO(self.zip.read("SOURCE/KORVANUS/SOURCES.ZIP"))) as sources:
            names = sources.namelist()
            for name in ("CMakeLists.txt", "LICENSE", "README.md", "src/stages/run.cpp",
                         "src/platform/dos/com.ld", "doc/KORVANUS.TXT", "tools/make_dist.py",
                         "tests/test_ship.py"):
                self.assertIn(name, names)
                with open(os.path.join(source, name), "rb") as f:
                    self.assertEqual(sources.read(name), f.read(), name)
        # Nothing of a build, wherever its folder is.
        self.assertFalse([n for n in names if "CMakeCache.txt" in n or n.endswith((".o", ".pyc", ".COM"))
                          or n.startswith("build/")], names)

    def test_lsm_fields(self):
        text = self.zip.read("APPINFO/KORVANUS.LSM")
        self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))
        self.assertEqual(text.decode("cp437").encode("cp437"), text)
        lines = text.decode("cp437").split("\r\n")
        self.assertEqual(lines[0], "Begin3")
        self.assertEqual(lines[-2:], ["End", ""])
        # One "Field: value" a line, as package readers take them.
        fields = {}
        for line in lines[1:-2]:
            self.assertRegex(line, r"^[A-Z][\w-]*: +\S", "a line that is not a field of its own")
            self.assertLessEqual(len(line), 79, line)
            field, value = re.match(r"([\w-]+): +(.*)$", line).groups()
            self.assertNotIn(field, fields)
            fields[field] = value
        self.assertEqual(fields["Title"], "KORVANUS")
        self.assertEqual(fields["Version"], VERSION)
        self.assertRegex(fields["Entered-date"], r"^\d{4}-\d{2}-\d{2}$")
        for field in ("Description", "Keywords", "Author", "Maintained-by", "Platforms",
                      "Copying-policy"):
            self.assertTrue(fields.get(field), field)
        self.assertLessEqual(len(fields["Title"]), 40)
        self.assertLessEqual(len(fields["Description"]), 64)
        self.assertIn("MIT", fields["Copying-policy"])

    def test_text_tells_how_to_install_and_run_it_on_freedos(self):
        text = self.zip.read("DOC/KORVANUS/KORVANUS.TXT").decode("cp437")
        commands = [line.strip() for line in text.split("\r\n")]
        self.assertIn("FDINST INSTALL KORVANUS.ZIP", commands)
        self.assertEqual([c for c in commands if c.startswith("FDINST ")
                          and not c.startswith(("FDINST INSTALL ", "FDINST REMOVE "))], [])
        self.assertIn("On FreeDOS", commands)
        freedos = text.split("\r\nOn FreeDOS\r\n")[1]
        # The places it names are where the package puts its files.
        for folder in {name.rsplit("/", 1)[0] for name in self.zip.namelist()}:
            self.assertIn("C:\\FDOS\\" + folder.replace("/", "\\"), freedos)
        recipe = ["SET KORVCMD_VERSION=6.00", "SET COMSPEC=C:\\FDOS\\BIN\\KORVCMD.COM", "KORVANUS"]
        at = commands.index(recipe[0])
        self.assertEqual(commands[at:at + 3], recipe)
        self.assertIn("BIN/KORVCMD.COM", self.zip.namelist())
        self.assertIn("SET KORVCMD_VERSION=", commands[at + 3:])  # and set back


if __name__ == "__main__":
    unittest.main()
