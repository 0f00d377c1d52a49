#!/usr/bin/env python3
"""Checks the ad-hoc code signature of a thin arm64 Mach-O file: macOS on
Apple silicon refuses to map arm64 code without a valid one. Every page hash
in the code directory must match the file as it stands.

    check_signature.py SLICE
"""
import hashlib
import struct
import sys

LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CS_ADHOC = 0x2
HASHES = {1: "sha1", 2: "sha256"}


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def main(path):
    data = open(path, "rb").read()
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", data, 0)
    if magic != 0xFEEDFACF:
        fail(f"{path}: not a thin 64-bit Mach-O file")
    offset = 32
    signature = None
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        if cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", data, offset + 8)
        offset += size
    if signature is None:
        fail(f"{path}: no code signature")
    dataoff, datasize = signature
    blob = data[dataoff : dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        fail(f"{path}: signature is not an embedded signature")
    directory = None
    for i in range(count):
        _, blob_offset = struct.unpack_from(">II", blob, 12 + 8 * i)
        if struct.unpack_from(">I", blob, blob_offset)[0] == CSMAGIC_CODEDIRECTORY:
            directory = blob_offset
            break
    if directory is None:
        fail(f"{path}: signature has no code directory")
    (_, _, _, flags, hash_offset, _, _, code_slots, code_limit, hash_size, hash_type, _,
     page_log2) = struct.unpack_from(">IIIIIIIIIBBBB", blob, directory)
    if not flags & CS_ADHOC:
        fail(f"{path}: signature is not ad hoc (flags {flags:#x})")
    if hash_type not in HASHES or code_limit != dataoff:
        fail(f"{path}: code directory covers {code_limit} bytes with hash type {hash_type}")
    page = 1 << page_log2
    if code_slots != (code_limit + page - 1) // page:
        fail(f"{path}: {code_slots} page hashes for {code_limit} bytes")
    for slot in range(code_slots):
        start = slot * page
        want = blob[directory + hash_offset + slot * hash_size :][:hash_size]
        got = hashlib.new(HASHES[hash_type], data[start : min(start + page, code_limit)])
        if got.digest()[:hash_size] != want:
            fail(f"{path}: page {slot} does not match its signature")
    print(f"signature ok: ad hoc, {code_slots} pages of {page} bytes")


if __name__ == "__main__":
    main(sys.argv[1])
