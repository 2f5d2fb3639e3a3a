#!/usr/bin/env python3
"""The registration-free manifests of an unpacked Windows package against the sources.

usage: manifest_check.py <server/Vm4825X7_RS232.idl> <server/Vm4825X7_RS232.rc> <package root>

Each assembly manifest must parse as XML and name the class, interface and library identifiers
of the interface description, the threading model "Both", the type-library marshaler for IVX,
the version of the version block and the processor of the DLL beside it; the client manifest
must depend on exactly that assembly. Prints one line per check; exits 1 if any failed.
"""
import os
import re
import struct
import sys
import xml.etree.ElementTree as ET

NS = {"a": "urn:schemas-microsoft-com:asm.v1"}
TYPELIB_MARSHALER = "{00020424-0000-0000-C000-000000000046}"
PE_MACHINE = {0x14C: "x86", 0x8664: "amd64"}

failures = 0


def check(what, got, want):
    global failures
    if got == want:
        print(f"ok: {what}")
    else:
        failures += 1
        print(f"bad: {what}: {got!r}, want {want!r}")


def idl_uuid(idl, decl):
    m = re.search(r"uuid\(([0-9A-Fa-f-]+)\)[^\]]*\]\s*" + re.escape(decl) + r"\b", idl)
    return "{" + m.group(1).upper() + "}" if m else None


def pe_machine(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    (machine,) = struct.unpack_from("<H", data, pe + 4)
    return PE_MACHINE.get(machine, hex(machine))


def one(root, path):
    found = root.findall(path, NS)
    return found[0] if len(found) == 1 else None


def main():
    idl_path, rc_path, package = sys.argv[1:4]
    with open(idl_path) as f:
        idl = f.read()
    with open(rc_path) as f:
        rc = f.read()
    clsid = idl_uuid(idl, "coclass VX")
    iid = idl_uuid(idl, "interface IVX")
    libid = idl_uuid(idl, "library Vm4825X7_RS232Lib")
    lib_version = re.search(r"version\((\d+\.\d+)\)", idl).group(1)
    version = ".".join(re.search(r"FILEVERSION\s+(\d+),(\d+),(\d+),(\d+)", rc).groups())

    identities = set()
    for folder, arch in (("x86", "x86"), ("x64", "amd64")):
        path = os.path.join(package, folder, "Vm4825X7_RS232.sxs.manifest")
        root = ET.parse(path).getroot()
        tag = f"{folder} manifest"
        ident = one(root, "a:assemblyIdentity")
        got = None if ident is None else ident.attrib
        check(f"{tag} identity", got,
              {"type": "win32", "name": "Vm4825X7_RS232.sxs", "version": version,
               "processorArchitecture": arch})
        if ident is not None:
            identities.add((ident.get("type"), ident.get("name"), ident.get("version")))
        file = one(root, "a:file")
        check(f"{tag} file", None if file is None else file.get("name"), "Vm4825X7_RS232.dll")
        dll = os.path.join(package, folder, "Vm4825X7_RS232.dll")
        check(f"{tag} DLL beside it is {arch}", pe_machine(dll), arch)
        cls = one(root, "a:file/a:comClass")
        check(f"{tag} comClass", None if cls is None else {
            k: cls.get(k) for k in ("clsid", "threadingModel", "tlbid", "progid")},
            {"clsid": clsid, "threadingModel": "Both", "tlbid": libid,
             "progid": "Vm4825X7_RS232.VX.1"})
        check(f"{tag} version-independent progid",
              [p.text for p in root.findall("a:file/a:comClass/a:progid", NS)],
              ["Vm4825X7_RS232.VX"])
        tlb = one(root, "a:file/a:typelib")
        check(f"{tag} typelib", None if tlb is None else (tlb.get("tlbid"), tlb.get("version")),
              (libid, lib_version))
        stub = one(root, "a:comInterfaceExternalProxyStub")
        check(f"{tag} proxy/stub", None if stub is None else {
            k: stub.get(k) for k in ("name", "iid", "tlbid", "proxyStubClsid32")},
            {"name": "IVX", "iid": iid, "tlbid": libid, "proxyStubClsid32": TYPELIB_MARSHALER})

    client = ET.parse(os.path.join(package, "regfree", "client.exe.manifest")).getroot()
    deps = client.findall("a:dependency/a:dependentAssembly/a:assemblyIdentity", NS)
    check("client manifest depends on the assembly",
          [(d.get("type"), d.get("name"), d.get("version")) for d in deps], sorted(identities))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
