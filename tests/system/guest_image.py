"""The ARM guest of the system test: Debian's armhf kernel and busybox, and an initramfs
holding them with the programs under test.

Debian renames its kernel package with each ABI change, so the package is resolved
afresh on every set-up; the unpacked kernel and the few modules the guest loads are kept
in a cache folder named after the resolved packages' versions, and fetched only when
that folder is missing.
"""

import gzip
import hashlib
import os
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

KERNEL_META = "linux-image-armmp:armhf"
BUSYBOX = "busybox-static:armhf"
# The modules the scenarios load; what they need is found by modprobe at set-up.
MODULES = ["virtio_mmio", "virtio_blk", "virtio_input", "evdev", "cirrus", "ext4", "cuse"]
# Drivers for the ARMv8 crypto extensions, which the guest's Cortex-A15 lacks: ext4's
# preference for "crc32c" names one of them beside the generic code.
WITHOUT_CPU_SUPPORT = "-arm-ce.ko"


class SetupError(Exception):
    pass


def _run(args, cwd=None):
    result = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise SetupError(f"{' '.join(args)}: {result.stderr.strip() or result.stdout.strip()}")
    return result.stdout


def _candidate(package):
    for line in _run(["apt-cache", "policy", package]).splitlines():
        line = line.strip()
        if line.startswith("Candidate:"):
            version = line.split(":", 1)[1].strip()
            if version and version != "(none)":
                return version
    raise SetupError(f"no candidate version of {package} (is armhf added and apt updated?)")


def resolve():
    """The kernel package behind the meta package, and both versions to fetch."""
    kernel = None
    for line in _run(["apt-cache", "depends", KERNEL_META]).splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "Depends:" and words[1].startswith("linux-image-"):
            kernel = words[1]
            break
    if kernel is None:
        raise SetupError(f"cannot resolve the kernel package of {KERNEL_META}")
    if not kernel.endswith(":armhf"):
        kernel += ":armhf"
    return [(kernel, _candidate(kernel)), (BUSYBOX, _candidate(BUSYBOX))]


def _apt_update():
    if os.geteuid() != 0:
        raise SetupError("the package lists are stale and updating them needs root")
    _run(["apt-get", "update", "-qq"])


def _download(packages, into):
    args = ["apt-get", "download", "-q"] + [f"{name}={version}" for name, version in packages]
    return subprocess.run(args, cwd=into, capture_output=True, text=True)


def _extract(deb, into, *members):
    with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE) as deb_tar:
        tar = subprocess.run(["tar", "-x", "-C", into, "--wildcards", *members],
                             stdin=deb_tar.stdout, capture_output=True, text=True)
    if deb_tar.returncode != 0 or tar.returncode != 0:
        raise SetupError(f"unpacking {deb}: {tar.stderr.strip()}")


def _unpack(kernel_deb, busybox_deb, cache):
    """Fills `cache` with vmlinuz, busybox, the modules and their load order."""
    with tempfile.TemporaryDirectory(dir=cache.parent) as scratch:
        root = Path(scratch)
        _extract(kernel_deb, scratch, "./boot/vmlinuz-*", "./lib/modules/*")
        _extract(busybox_deb, scratch, "./bin/busybox")
        release = next((root / "lib/modules").iterdir()).name
        _run(["depmod", "-b", scratch, release])
        staging = root / "cache"
        (staging / "modules").mkdir(parents=True)
        order = []
        for module in MODULES:
            files = []
            shown = _run(["modprobe", "-d", scratch, "-S", release, "--show-depends", module])
            for line in shown.splitlines():
                words = line.split()
                if words and words[0] == "insmod" and not words[1].endswith(WITHOUT_CPU_SUPPORT):
                    source = Path(words[1])
                    shutil.copyfile(source, staging / "modules" / source.name)
                    files.append(source.name)
            order.append(" ".join([module] + files))
        (staging / "modules" / "order").write_text("\n".join(order) + "\n")
        shutil.copyfile(next((root / "boot").glob("vmlinuz-*")), staging / "vmlinuz")
        shutil.copyfile(root / "bin/busybox", staging / "busybox")
        (staging / "release").write_text(release + "\n")
        staging.rename(cache)


def fetch(cache_root):
    """Returns the cache folder of the current kernel and busybox, filling it if needed."""
    cache_root = Path(cache_root)
    cache_root.mkdir(parents=True, exist_ok=True)
    try:
        packages = resolve()
    except SetupError:
        _apt_update()
        packages = resolve()
    name = "_".join(f"{n.split(':')[0]}-{v}" for n, v in packages).replace(":", "+")
    # A change of the module list needs a new unpacking, as a new kernel does.
    name += "_" + hashlib.sha1(" ".join(MODULES).encode()).hexdigest()[:8]
    cache = cache_root / name
    if cache.is_dir():
        return cache
    # Other caches hold superseded kernels.
    for old in cache_root.iterdir():
        if old.is_dir():
            shutil.rmtree(old, ignore_errors=True)
    with tempfile.TemporaryDirectory(dir=cache_root) as download:
        if _download(packages, download).returncode != 0:
            _apt_update()  # the lists named a version the archive no longer has
            packages = resolve()
            result = _download(packages, download)
            if result.returncode != 0:
                raise SetupError(f"apt-get download: {result.stderr.strip()}")
        debs = sorted(Path(download).glob("*.deb"))
        kernel_deb = next(d for d in debs if d.name.startswith("linux-image-"))
        busybox_deb = next(d for d in debs if d.name.startswith("busybox-static"))
        _unpack(kernel_deb, busybox_deb, cache)
    return cache


class Cpio:
    """An initramfs in the "newc" format, written without root: nodes are just headers."""

    def __init__(self):
        self.parts = []
        self.inode = 1

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        fields = [self.inode, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1],
                  len(name) + 1, 0]
        self.inode += 1
        header = b"070701" + b"".join(b"%08X" % f for f in fields)
        record = header + name.encode() + b"\0"
        record += b"\0" * (-len(record) % 4)
        record += data + b"\0" * (-len(data) % 4)
        self.parts.append(record)

    def directory(self, name):
        self._entry(name, stat.S_IFDIR | 0o755)

    def file(self, name, data, executable=False):
        self._entry(name, stat.S_IFREG | (0o755 if executable else 0o644), data)

    def node(self, name, major, minor):
        self._entry(name, stat.S_IFCHR | 0o600, rdev=(major, minor))

    def data(self):
        self._entry("TRAILER!!!", 0)
        return b"".join(self.parts)


def build_initramfs(cache, output, programs, scenarios_dir, init, pictures=None):
    """Writes the gzipped initramfs: busybox, modules, programs, scenario scripts, pictures."""
    cache = Path(cache)
    archive = Cpio()
    for directory in ["bin", "sbin", "dev", "proc", "sys", "lib", "lib/modules", "scenarios",
                      "res", "res/offmode_charging_images", "tmp", "data"]:
        archive.directory(directory)
    archive.node("dev/console", 5, 1)
    archive.file("init", Path(init).read_bytes(), executable=True)
    archive.file("bin/busybox", (cache / "busybox").read_bytes(), executable=True)
    for module in sorted((cache / "modules").iterdir()):
        archive.file(f"lib/modules/{module.name}", module.read_bytes())
    for name, path in programs.items():
        archive.file(name, Path(path).read_bytes(), executable=True)
    for script in sorted(Path(scenarios_dir).glob("*.sh")):
        archive.file(f"scenarios/{script.name}", script.read_bytes())
    if pictures and Path(pictures).is_dir():
        for picture in sorted(Path(pictures).glob("*.png")):
            archive.file(f"res/offmode_charging_images/{picture.name}", picture.read_bytes())
    temporary = Path(str(output) + ".part")
    with gzip.GzipFile(temporary, "wb", mtime=0) as out:
        out.write(archive.data())
    temporary.rename(output)
