#!/usr/bin/python3
"""A folder served through FUSE with the name rules of Linux's vfat driver, for the tests.

    /usr/bin/python3 vfat_rule_fs.py [--inodes-by-path] BACKING_FOLDER MOUNT_POINT

Names match without regard to ASCII case; a new name is stored as given; a rename onto a name
that exists in any case keeps the existing entry's stored name (so a file saved as HELLO.TXT
over hello.txt stays hello.txt). Hard links and symbolic links are refused, as on FAT. Runs in
the foreground, single-threaded, until it is unmounted or gets SIGTERM. Inode numbers are
FUSE's own, one per name, as with exfat-fuse and fusefat; with --inodes-by-path each entry's
number is drawn from where it stands (its path, without regard to case), as a daemon that numbers
entries by their place does: a folder removed and made anew gets the number it had. The backing
files' extended attributes (an ACL among them) are shown but none can be set or removed, as on a
card that cannot hold them.
"""
import errno
import hashlib
import os
import sys

from fusepy import FUSE, FuseOSError, Operations


def folded(name):
    return name.translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"))


def number_of(path):
    """An inode number drawn from the path without regard to case; 1 for the root."""
    place = "/".join(part for part in folded(path).split("/") if part)
    if not place:
        return 1
    digest = hashlib.blake2b(place.encode("utf-8", "surrogateescape"), digest_size=6).digest()
    return int.from_bytes(digest, "little") + 2


class VfatRule(Operations):
    use_ns = True

    def __init__(self, backing, inodes_by_path):
        self.backing = os.path.realpath(backing)
        self.inodes_by_path = inodes_by_path

    def _entry(self, folder, name):
        """The stored name in the backing folder that name matches, or None."""
        try:
            names = os.listdir(folder)
        except OSError as error:
            raise FuseOSError(error.errno)
        if name in names:
            return name
        matches = sorted(n for n in names if folded(n) == folded(name))
        return matches[0] if matches else None

    def _find(self, path):
        """(backing path, whether it exists); the last component as given when it does not."""
        real = self.backing
        parts = [part for part in path.split("/") if part]
        for index, part in enumerate(parts):
            stored = self._entry(real, part)
            if stored is None:
                if index + 1 < len(parts):
                    raise FuseOSError(errno.ENOENT)
                return os.path.join(real, part), False
            real = os.path.join(real, stored)
        return real, True

    def _existing(self, path):
        real, exists = self._find(path)
        if not exists:
            raise FuseOSError(errno.ENOENT)
        return real

    def _call(self, function, *args):
        try:
            return function(*args)
        except OSError as error:
            raise FuseOSError(error.errno)

    def getattr(self, path, fh=None):
        info = self._call(os.lstat, self._existing(path))
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime_ns", "st_mtime_ns", "st_ctime_ns")
        attributes = {key: getattr(info, key) for key in keys}
        if self.inodes_by_path:
            attributes["st_ino"] = number_of(path)
        for key in ("st_atime", "st_mtime", "st_ctime"):
            attributes[key] = attributes.pop(key + "_ns")
        return attributes

    def readdir(self, path, fh):
        return [".", ".."] + self._call(os.listdir, self._existing(path))

    def statfs(self, path):
        info = self._call(os.statvfs, self.backing)
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files", "f_flag",
                "f_frsize", "f_namemax")
        return {key: getattr(info, key) for key in keys}

    def access(self, path, amode):
        self._existing(path)

    def chmod(self, path, mode):
        self._call(os.chmod, self._existing(path), mode)

    def chown(self, path, uid, gid):
        self._call(os.chown, self._existing(path), uid, gid)

    def utimens(self, path, times=None):
        real = self._existing(path)
        if times:
            self._call(lambda: os.utime(real, ns=times))
        else:
            self._call(os.utime, real)

    def mkdir(self, path, mode):
        real, exists = self._find(path)
        if exists:
            raise FuseOSError(errno.EEXIST)
        self._call(os.mkdir, real, mode)

    def rmdir(self, path):
        self._call(os.rmdir, self._existing(path))

    def unlink(self, path):
        self._call(os.unlink, self._existing(path))

    def rename(self, old, new):
        source = self._existing(old)
        target, exists = self._find(new)
        if exists and not os.path.samefile(source, target):
            self._call(os.replace, source, target)  # the existing entry keeps its stored name
        else:
            self._call(os.replace, source, os.path.join(os.path.dirname(target), os.path.basename(new)))

    def link(self, target, source):
        raise FuseOSError(errno.EPERM)

    def symlink(self, target, source):
        raise FuseOSError(errno.EPERM)

    def create(self, path, mode, fi=None):
        real, _ = self._find(path)
        return self._call(os.open, real, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def open(self, path, flags):
        return self._call(os.open, self._existing(path), flags & ~(os.O_CREAT | os.O_EXCL))

    def read(self, path, size, offset, fh):
        return self._call(os.pread, fh, size, offset)

    def write(self, path, data, offset, fh):
        return self._call(os.pwrite, fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            self._call(os.ftruncate, fh, length)
        else:
            self._call(os.truncate, self._existing(path), length)

    def getxattr(self, path, name, position=0):
        real = self._existing(path)
        return self._call(lambda: os.getxattr(real, name, follow_symlinks=False))

    def listxattr(self, path):
        real = self._existing(path)
        return self._call(lambda: os.listxattr(real, follow_symlinks=False))

    def setxattr(self, path, name, value, options, position=0):
        raise FuseOSError(errno.ENOTSUP)

    def removexattr(self, path, name):
        raise FuseOSError(errno.ENOTSUP)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        self._call(os.fsync, fh)

    def release(self, path, fh):
        self._call(os.close, fh)


def main():
    arguments = sys.argv[1:]
    inodes_by_path = arguments[:1] == ["--inodes-by-path"]
    if inodes_by_path:
        arguments = arguments[1:]
    if len(arguments) != 2:
        print("usage: vfat_rule_fs.py [--inodes-by-path] BACKING_FOLDER MOUNT_POINT", file=sys.stderr)
        return 2
    options = {"use_ino": True} if inodes_by_path else {}
    # No caching by the kernel: a rename here puts another file under a name the kernel
    # knows, which a vfat card would not, and the kernel would go on showing the old file.
    FUSE(VfatRule(arguments[0], inodes_by_path), arguments[1], foreground=True, nothreads=True,
         fsname="vfatrule", direct_io=True, entry_timeout=0, attr_timeout=0, negative_timeout=0, **options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
