# SPDX-License-Identifier: AGPL-3.0-or-later
"""The interface description files that the build writes: gdbus-codegen takes each of them, and
they describe exactly what a running server answers (its introspection), interface by interface."""
import glob
import os
import subprocess
import tempfile
import unittest

import clienttest
from gi.repository import Gio, GLib

INTERFACES = os.environ.get("FOLIO_INTERFACE_DIR", "")
CLASSES = {
    "App": ("85DE1C45_2C66_101B_B02E_04021C009402", "{9B4CD3E6-4981-101B-9CA8-9240CE2738AE}"),
    "AVDoc": ("72498821_3203_101B_B02E_04021C009402", "{9B4CD3E8-4981-101B-9CA8-9240CE2738AE}"),
    "PDDoc": ("FF76CB60_2E68_101B_B02E_04021C009402", "{9B4CD3E7-4981-101B-9CA8-9240CE2738AE}"),
    "PageView": ("E0E2408B_F751_4C49_8543_A11266600EB6", "{9B4CD3E9-4981-101B-9CA8-9240CE2738AE}"),
    "Rect": ("F4B7874A_161F_4D67_9DFC_6072DEC0B982", "{24DCB55C-B62A-4715-B733-DEE091591CCB}"),
    "Point": ("FA751ABE_8175_471C_8332_BF7445CCAED1", "{0342A691-4BD7-44D3-821C-6A6A34CD9698}"),
}
# Interfaces that no class makes: their objects come from other objects' methods only.
OBJECT_ONLY = {"Folio.CFolioTextSelect", "Folio.CFolioPDPage"}


def described():
    """Every interface of the files, by name."""
    found = {}
    for path in glob.glob(os.path.join(INTERFACES, "*.xml")):
        with open(path) as file:
            [interface] = Gio.DBusNodeInfo.new_for_xml(file.read()).interfaces
        found[interface.name] = (path, interface)
    return found


def shape(interface):
    """What a client relies on: the methods in order, each argument's name, type and direction,
    and the annotations that change how a method is called."""
    methods = []
    for m in interface.methods:
        arguments = [("in", a.name, a.signature) for a in m.in_args] + [("out", a.name, a.signature) for a in m.out_args]
        notes = sorted((a.key, a.value) for a in m.annotations if a.key.startswith("org.freedesktop.DBus."))
        methods.append((m.name, arguments, notes))
    signals = [(s.name, [(a.name, a.signature) for a in s.args]) for s in interface.signals]
    properties = [(p.name, p.signature, int(p.flags)) for p in interface.properties]
    return methods, signals, properties


class InterfaceFiles(unittest.TestCase):
    def test_gdbus_codegen_makes_a_client_of_every_file(self):
        files = described()
        self.assertEqual(len(files), 10)
        with tempfile.TemporaryDirectory() as out:
            for name, (path, interface) in files.items():
                with self.subTest(name):
                    prefix = os.path.join(out, name.replace(".", "_"))
                    subprocess.run(["gdbus-codegen", "--interface-prefix", "Folio.", "--c-namespace", "Folio",
                                    "--generate-c-code", prefix, path], check=True)
                    with open(prefix + ".h") as header:
                        code = header.read()
                    flat = code.replace("_", "").lower()
                    for method in interface.methods:
                        # The generated client's synchronous call of the method, and its words.
                        self.assertIn("call" + method.name.replace("_", "").lower() + "sync", flat)
                        self.assertTrue(method.annotations, method.name)
                    # And the generated client compiles: an argument named as one of the generator's
                    # own parameters (object, proxy, ...) makes C that does not.
                    flags = subprocess.run(["pkg-config", "--cflags", "gio-2.0", "gio-unix-2.0"], check=True,
                                           capture_output=True, text=True).stdout.split()
                    built = subprocess.run(["cc", "-c", "-o", prefix + ".o", prefix + ".c", *flags],
                                           capture_output=True, text=True)
                    self.assertEqual(built.returncode, 0, built.stderr[-2000:])

    def test_files_match_what_the_running_server_answers(self):
        clienttest.require_harness(self)
        bus = Gio.DBusConnection.new_for_address_sync(
            Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            live, app = {}, None
            for kind, (token, iid) in CLASSES.items():
                name, path = "Folio.Class.CLSID_" + token, "/Folio/Class/CLSID_" + token
                reply = bus.call_sync(name, path, "Folio.COM.ClassObject", "CreateInstance",
                                      GLib.Variant("(sa{ss})", (iid, {})), None, Gio.DBusCallFlags.NONE, 20000, None)
                made = reply.unpack()[0]
                if kind == "App":
                    app = made
                for where in (path, made):
                    xml = bus.call_sync(name, where, "org.freedesktop.DBus.Introspectable", "Introspect", None, None,
                                        Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
                    for interface in Gio.DBusNodeInfo.new_for_xml(xml).interfaces:
                        if not interface.name.startswith("org.freedesktop.DBus."):
                            live[interface.name] = interface
            files = described()
            self.assertEqual(sorted(live), sorted(set(files) - OBJECT_ONLY))
            for name, interface in live.items():
                with self.subTest(name):
                    self.assertEqual(shape(files[name][1]), shape(interface))
            self.assertEqual(shape(live["Folio.COM.Unknown"])[0][1][2], [("org.freedesktop.DBus.Method.NoReply", "true")])
            # Done: the server ends at once.
            bus.call_sync("Folio.Class.CLSID_" + CLASSES["App"][0], app, "Folio.CFolioApp", "Exit", None, None, Gio.DBusCallFlags.NONE, 5000, None)
        finally:
            bus.close_sync(None)
        self.assertTrue(clienttest.wait_until(lambda: not clienttest.server_running(), 20), "the server ended")


if __name__ == "__main__":
    unittest.main()
