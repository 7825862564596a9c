#!/usr/bin/env python3
"""Rewrites a package that CPack made so that its bytes depend on its
contents alone, whoever builds it, where and when.

- A zip: CPack stores the members in the order the file system lists them,
  with the builder's owner and a date in local time. Written again with the
  members sorted by name, each dated EPOCH (in UTC: the DOS date field has
  no time zone), mode 0755 or 0644, and no extra fields.
- A Debian package: CPack dates and owns the ar members right, but gives
  them the mode its umask left on the files; set to 0644 as dpkg-deb does.

Usage: normalize_package.py PACKAGE EPOCH
"""
import os
import sys
import time
import zipfile


def normalize_zip(archive, epoch):
    # The DOS date field starts in 1980.
    date = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(archive) as source:
        members = [(info, source.read(info)) for info in source.infolist()]
    names = [info.filename for info, _ in members]
    if len(set(names)) != len(names):
        sys.exit(f"{archive}: a name occurs twice")

    temporary = archive + ".tmp"
    with zipfile.ZipFile(temporary, "w") as target:
        for info, data in sorted(members, key=lambda member: member[0].filename):
            entry = zipfile.ZipInfo(info.filename, date_time=date)
            entry.create_system = 3  # Unix, so that the mode below counts
            if info.is_dir():
                entry.external_attr = 0o040755 << 16 | 0x10  # and the MS-DOS directory bit
            elif (info.external_attr >> 16) & 0o111:
                entry.external_attr = 0o100755 << 16
            else:
                entry.external_attr = 0o100644 << 16
            entry.compress_type = zipfile.ZIP_STORED if info.is_dir() else zipfile.ZIP_DEFLATED
            target.writestr(entry, data, compresslevel=9)
    os.replace(temporary, archive)


def normalize_deb(archive, epoch):
    # ar: an 8-byte magic, then per member a 60-byte header (name 16, date
    # 12, owner 6, group 6, mode 8, size 10, "`\n") and the data, padded to
    # an even length.
    with open(archive, "rb") as file:
        data = bytearray(file.read())
    if not data.startswith(b"!<arch>\n"):
        sys.exit(f"{archive}: not an ar archive")
    offset = 8
    while offset < len(data):
        header = data[offset:offset + 60]
        if len(header) != 60 or header[58:60] != b"`\n":
            sys.exit(f"{archive}: bad ar member header at byte {offset}")
        fields = f"{epoch:<12}{0:<6}{0:<6}{'100644':<8}".encode()
        data[offset + 16:offset + 48] = fields
        size = int(header[48:58])
        offset += 60 + size + size % 2
    with open(archive + ".tmp", "wb") as file:
        file.write(data)
    os.replace(archive + ".tmp", archive)


def main(archive, epoch):
    if archive.endswith(".zip"):
        normalize_zip(archive, epoch)
    elif archive.endswith(".deb"):
        normalize_deb(archive, epoch)
    else:
        sys.exit(f"{archive}: neither a zip nor a Debian package")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]))
