"""Booting a real DOS kernel in QEMU, headless, for one case: A: is a copy of
the kernel's boot diskette with our CONFIG.SYS and AUTOEXEC.BAT, C: a small
FAT16 hard disk with the programs and the case's files. AUTOEXEC.BAT runs
the case, writes a marker to COM1 and powers the machine off through the
isa-debug-exit port; the results come back with mtools."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

# The disk's geometry, which MS-DOS 4.00 needs to match its partition table.
HEADS, SECTORS, CYLINDERS = 16, 63, 32
PARTITION_START = 63  # the first track's end
DISK_SECTORS = HEADS * SECTORS * CYLINDERS
PARTITION_SECTORS = DISK_SECTORS - PARTITION_START
PARTITION_OFFSET = PARTITION_START * 512

MARKER = "KORVANUS-CASE-DONE"
STARTED = "KORVANUS-CASE-STARTED"
# A boot that has not reached AUTOEXEC by then is tried again: FreeDOS's
# disk initialisation was seen to hang now and then on a loaded machine,
# before anything of the case had run (once three times in a row).
START_TIMEOUT = 20
BOOT_ATTEMPTS = 5

# Flushes the disk buffers (int 21h/0Dh), then writes to the isa-debug-exit
# port 0F4h, which ends QEMU; should the port be missing, it waits.
POWEROFF_COM = bytes([0xB4, 0x0D, 0xCD, 0x21,   # mov ah,0Dh; int 21h
                      0xB0, 0x00, 0xE6, 0xF4,   # mov al,0; out 0F4h,al
                      0xEB, 0xFE])              # jmp $


def tools_missing():
    """What this tier lacks on this machine, or None."""
    for tool in ("qemu-system-i386", "mcopy", "mkfs.fat"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (tools/install-deps.sh test installs it)"
    return None


def dos_text(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("cp437")


def mtools(*args, check=True):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")
    return subprocess.run(args, env=env, check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)


def chs(lba):
    cylinder = lba // (HEADS * SECTORS)
    head = (lba // SECTORS) % HEADS
    sector = lba % SECTORS + 1
    return bytes([head, ((cylinder >> 2) & 0xC0) | sector, cylinder & 0xFF])


def master_boot_record():
    entry = (b"\x00" + chs(PARTITION_START) + b"\x04" + chs(DISK_SECTORS - 1)
             + struct.pack("<II", PARTITION_START, PARTITION_SECTORS))
    record = bytearray(512)
    record[446:462] = entry
    record[510:512] = b"\x55\xaa"
    return bytes(record)


class Machine:
    """One boot: a scratch folder with the two disk images."""

    def __init__(self, diskette, name="case"):
        self.folder = tempfile.mkdtemp(prefix=f"korvanus-{name}-")
        self.floppy = os.path.join(self.folder, "A.IMG")
        self.floppy_b = os.path.join(self.folder, "B.IMG")  # made by the first put_b
        self.bad_sectors = os.path.join(self.folder, "blkdebug.cfg")  # made by fail_writes_c
        self.disk = os.path.join(self.folder, "C.IMG")
        shutil.copy(diskette, self.floppy)
        os.chmod(self.floppy, 0o644)
        self.disk_spec = f"{self.disk}@@{PARTITION_OFFSET}"
        part = os.path.join(self.folder, "PART.IMG")
        with open(part, "wb") as f:
            f.truncate(PARTITION_SECTORS * 512)
        subprocess.run(["mkfs.fat", "-F", "16", "-a", "-R", "1", "-h", str(PARTITION_START),
                        "-g", f"{HEADS}/{SECTORS}", "-n", "KORVANUS", part],
                       check=True, stdout=subprocess.DEVNULL)
        # MS-DOS takes the boot sector's BPB only from a system it knows by
        # the OEM name; for any other it works out a BPB of its own.
        with open(part, "r+b") as f:
            f.seek(3)
            f.write(b"MSDOS4.0")
        with open(self.disk, "wb") as f:
            f.write(master_boot_record())
            f.write(bytes(512 * (PARTITION_START - 1)))
            with open(part, "rb") as p:
                shutil.copyfileobj(p, f)
        os.remove(part)
        self.put_a("POWEROFF.COM", POWEROFF_COM)

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    # Files. Names are DOS paths without the drive, with "/" or "\".
    def _put(self, image, name, data, attributes="", mtime=None):
        parts = name.replace("\\", "/").strip("/").split("/")
        for i in range(1, len(parts)):
            mtools("mmd", "-D", "s", "-i", image, "::/" + "/".join(parts[:i]), check=False)
        local = os.path.join(self.folder, "upload")
        with open(local, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(local, (mtime, mtime))
        mtools("mcopy", "-o", *(["-m"] if mtime is not None else []), "-i", image, local,
               "::/" + "/".join(parts))
        os.remove(local)
        if attributes:
            mtools("mattrib", "-i", image, attributes, "::/" + "/".join(parts))

    def put_a(self, name, data, attributes=""):
        self._put(self.floppy, name, data, attributes)

    def put_b(self, name, data):
        if not os.path.exists(self.floppy_b):
            subprocess.run(["mkfs.fat", "-C", "-n", "DISKETTE_B", self.floppy_b, "1440"],
                           check=True, stdout=subprocess.DEVNULL)
        self._put(self.floppy_b, name, data)

    def get_b(self, name):
        return self._get(self.floppy_b, name)

    def put_c(self, name, data, attributes="", mtime=None):
        """mtime: the file's date and time, as seconds since 1970 in local time."""
        self._put(self.disk_spec, name, data, attributes, mtime)

    def stamp_c(self, name):
        """The date and time of a file on C:, as seconds since 1970."""
        local = os.path.join(self.folder, "stamp")
        if os.path.exists(local):
            os.remove(local)
        mtools("mcopy", "-n", "-m", "-i", self.disk_spec,
               "::/" + name.replace("\\", "/").strip("/"), local)
        return os.stat(local).st_mtime

    def _get(self, image, name):
        local = os.path.join(self.folder, "download")
        if os.path.exists(local):
            os.remove(local)
        result = mtools("mcopy", "-n", "-i", image, "::/" + name.replace("\\", "/").strip("/"),
                        local, check=False)
        if result.returncode != 0:
            return None
        with open(local, "rb") as f:
            return f.read()

    def get_a(self, name):
        return self._get(self.floppy, name)

    def get_c(self, name):
        return self._get(self.disk_spec, name)

    def rename_entry_c(self, old, new):
        """Gives a directory entry on C: a short name that no DOS call would
        make (characters such as "+" or ">"): its 11-byte name field,
        found by its old name, written over."""
        field = old.upper().encode().ljust(11)
        with open(self.disk, "r+b") as f:
            image = f.read()
            at = image.find(field)
            assert at >= 0 and image.find(field, at + 1) < 0, f"no single entry {old}"
            f.seek(at)
            f.write(new.encode().ljust(11))

    def sector_of_c(self, data, offset):
        """The sector of C:'s image that holds byte offset of the one file
        there whose bytes are data (a file starts on a sector)."""
        start = offset - offset % 512
        sector = data[start:start + 512]
        with open(self.disk, "rb") as f:
            image = f.read()
        at = image.find(sector)
        assert at >= 0 and at % 512 == 0 and image.find(sector, at + 1) < 0, "no single such sector"
        return at // 512

    def fail_writes_c(self, sector):
        """Every write to this sector of C:'s image fails in the disk, as
        on a bad sector; reads still succeed."""
        with open(self.bad_sectors, "w") as f:
            f.write(f'[inject-error]\nevent = "pwritev"\niotype = "write"\nsector = "{sector}"\n')

    def names_c(self, folder="/"):
        result = mtools("mdir", "-b", "-i", self.disk_spec, "::" + folder, check=False)
        return [line.rsplit("/", 1)[-1] for line in result.stdout.decode().split()]

    def free_c(self):
        """Bytes free on drive C."""
        out = mtools("mdir", "-i", self.disk_spec, "::/").stdout.decode()
        return int(out.rsplit("bytes free", 1)[0].split("\n")[-1].replace(" ", ""))

    def root_entries_c(self):
        """The entries the root directory of drive C holds."""
        with open(self.disk, "rb") as f:
            f.seek(PARTITION_OFFSET + 17)
            return struct.unpack("<H", f.read(2))[0]

    def fill_root_c(self, count):
        """Adds count empty files to the root directory of drive C."""
        folder = tempfile.mkdtemp(dir=self.folder)
        names = []
        for i in range(count):
            names.append(os.path.join(folder, f"F{i:07d}.TXT"))
            open(names[-1], "wb").close()
        mtools("mcopy", "-i", self.disk_spec, *names, "::/")
        shutil.rmtree(folder)

    # A boot that gets going ends by itself; the limit is for one that hangs,
    # and allows for a machine busy with other work (software emulation).
    def boot(self, config, autoexec, timeout=90, floppy_read_only=False, second_floppy=False,
             memory=16):
        """Boots with this CONFIG.SYS and AUTOEXEC.BAT; returns a Boot. A
        second floppy drive, B:, holds the diskette put_b made, or none;
        floppy_read_only write-protects every diskette. When the machine
        writes EJECT-B to COM1, B:'s diskette is taken out."""
        self.put_a("CONFIG.SYS", dos_text(config))
        self.put_a("AUTOEXEC.BAT", dos_text(f"@ECHO {STARTED}> COM1\n" + autoexec
                                            + f"\nECHO {MARKER}> COM1\nA:\\POWEROFF\n"))
        for attempt in range(BOOT_ATTEMPTS):
            boot = self._boot_once(timeout, floppy_read_only, second_floppy, memory)
            if boot.started:
                return boot
            # FreeDOS's kernel now and then hangs in its disk set-up: boot again.
            print(f"\n{os.path.basename(self.folder)}: boot {attempt + 1} of {BOOT_ATTEMPTS} never reached AUTOEXEC"
                  f" within {START_TIMEOUT} s; {boot.why_not()}", file=sys.stderr, flush=True)
        return boot

    def _boot_once(self, timeout, floppy_read_only, second_floppy, memory):
        serial = os.path.join(self.folder, "serial.txt")
        monitor = os.path.join(self.folder, "monitor.sock")
        for stale in (serial, monitor):
            if os.path.exists(stale):
                os.remove(stale)
        protect = ",readonly=on" if floppy_read_only else ""
        floppy = f"file={self.floppy},if=floppy,format=raw,index=0" + protect
        floppy_b = "if=floppy,index=1"
        if os.path.exists(self.floppy_b):
            floppy_b += f",file={self.floppy_b},format=raw" + protect
        disk = f"file={self.disk},format=raw,if=none,id=hd"
        if os.path.exists(self.bad_sectors):
            disk = (f"driver=raw,file.driver=blkdebug,file.config={self.bad_sectors},"
                    f"file.image.filename={self.disk},if=none,id=hd")
        args = ["qemu-system-i386", "-machine", "pc", "-accel", "tcg", "-m", str(memory),
                "-display", "none", "-no-reboot", "-boot", "a",
                "-drive", floppy,
                *(["-drive", floppy_b] if second_floppy else []),
                "-drive", disk,
                "-device", f"ide-hd,drive=hd,cyls={CYLINDERS},heads={HEADS},secs={SECTORS}",
                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                "-serial", f"file:{serial}", "-monitor", f"unix:{monitor},server,nowait",
                "-nic", "none"]
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        started_by = time.time() + START_TIMEOUT
        deadline = time.time() + timeout
        screen = None
        try:
            ejected = False
            while process.poll() is None:
                text = self._serial_text(serial)
                if STARTED not in text and time.time() > started_by:
                    break
                if "EJECT-B" in text and not ejected:
                    self._monitor(monitor, "eject -f floppy1")
                    ejected = True
                if time.time() > deadline:
                    break
                time.sleep(0.05)
            if process.poll() is None:
                screen = self.read_screen(monitor)
        finally:  # no machine outlives its boot, however the wait ended
            if process.poll() is None:
                process.kill()
            process.wait()
        text = self._serial_text(serial)
        return Boot(STARTED in text, MARKER in text, text, screen, process.returncode)

    @staticmethod
    def _serial_text(serial):
        if not os.path.exists(serial):
            return ""
        with open(serial, "rb") as f:
            return f.read().decode("cp437")

    def read_screen(self, monitor):
        """The text screen of a hung machine, read from display memory
        through the QEMU monitor."""
        try:
            dump = os.path.join(self.folder, "screen.bin")
            # The file name quoted: the monitor reads "/" as a division.
            self._monitor(monitor, f'pmemsave 0xb8000 4000 "{dump}"')
            with open(dump, "rb") as f:
                cells = f.read()
            rows = [bytes(cells[r * 160:(r + 1) * 160:2]).decode("cp437").rstrip()
                    for r in range(25)]
            return "\n".join(rows).rstrip()
        except OSError as error:
            return f"(screen not read: {error})"

    def _monitor(self, monitor, command):
        with socket.socket(socket.AF_UNIX) as sock:  # closed however the talk ends
            sock.settimeout(5)
            sock.connect(monitor)
            self._await_prompt(sock)
            sock.sendall(command.encode() + b"\n")
            self._await_prompt(sock)

    @staticmethod
    def _await_prompt(sock):
        reply = b""
        while b"(qemu)" not in reply:
            chunk = sock.recv(4096)
            if not chunk:
                raise OSError("the monitor closed the connection")
            reply += chunk


class Boot:
    def __init__(self, started, finished, serial, screen, status):
        self.started = started
        self.finished = finished
        self.serial = serial
        self.screen = screen
        self.status = status

    def why_not(self):
        return ("the boot did not finish; its screen:\n" + (self.screen or "(none)")
                + "\nserial:\n" + self.serial)
