// SPDX-License-Identifier: AGPL-3.0-or-later
// Writes one D-Bus interface description file per interface that the document server answers, into
// a folder, from what the transport itself uses to serve them: the interfaces' method lists
// (Imports/Folio_TLB_Methods.h, through the records that the runtime registers) for the methods,
// argument names and wire types, and Imports/Folio_Docs.h for the words. The two interfaces of the
// runtime itself (class objects and object lifetime) are written from the description below, which a
// test compares with what a running server introspects as.
//
//   folio-make-interface-files <folder>
//
// Each file is named after its interface (Folio.CFolioAVDoc.xml) and carries its texts as
// org.gtk.GDBus.DocString annotations, which gdbus-codegen and D-Bus browsers show.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Imports/Folio_Docs.h"
#include "Imports/Folio_Interfaces.h"
#include "platform/com/Marshal.h"

namespace {

struct Arg {
    std::string name;
    std::string type;       // D-Bus signature
    std::string direction;  // "in" or "out"; empty for a signal's
    std::string doc;
};

struct Member {
    std::string name;
    std::vector<Arg> args;
    std::string doc;
    std::vector<std::pair<std::string, std::string>> annotations;
};

// Everything one file describes. Signals are written when an interface has them.
struct Interface {
    std::string name;
    std::string doc;
    std::vector<Member> methods;
    std::vector<Member> signals;
};

// The C++ types of a method's parameters and result, as the method lists spell them.
struct Declared {
    std::string result;
    std::vector<std::string> parameterTypes;
};

std::vector<std::string> ParameterTypes(const char* list)
{
    // "(LONG nPage, SHORT nType)" -> {"LONG", "SHORT"}; "()" -> {}.
    std::vector<std::string> types;
    std::string text(list);
    text = text.substr(1, text.size() - 2);
    std::stringstream parts(text);
    for (std::string part; std::getline(parts, part, ',');) {
        const auto first = part.find_first_not_of(' ');
        if (first == std::string::npos)
            continue;
        part = part.substr(first);
        const auto space = part.rfind(' ');
        types.push_back(part.substr(0, space));
    }
    return types;
}

std::map<std::string, Declared> DeclaredMethods()
{
    std::map<std::string, Declared> declared;
#define FOLIO_DECLARED(I, N, R, P, A) declared[#I "." #N] = Declared{#R, ParameterTypes(#P)};
#define FOLIO_DECLARED_SIGNAL(I, N, P, A) declared[#I "." #N] = Declared{"", ParameterTypes(#P)};
#define FOLIO_DECLARED_ROW(Name, Clsid, Interface, Iid) \
    FOLIO_TLB_##Interface(FOLIO_DECLARED) FOLIO_TLB_##Interface##_SIGNALS(FOLIO_DECLARED_SIGNAL)
#define FOLIO_DECLARED_OBJECT_ROW(Interface, Iid) \
    FOLIO_TLB_##Interface(FOLIO_DECLARED) FOLIO_TLB_##Interface##_SIGNALS(FOLIO_DECLARED_SIGNAL)
    FOLIO_TLB_CLASSES(FOLIO_DECLARED_ROW)
    FOLIO_TLB_OBJECT_INTERFACES(FOLIO_DECLARED_OBJECT_ROW)
#undef FOLIO_DECLARED_OBJECT_ROW
#undef FOLIO_DECLARED_ROW
#undef FOLIO_DECLARED_SIGNAL
#undef FOLIO_DECLARED
    return declared;
}

// What a value of each declared type means on the wire.
std::string TypeDoc(const std::string& type)
{
    if (type == "VARIANT_BOOL")
        return "A truth value as a 16-bit integer: -1 is true, 0 false.";
    if (type == "SHORT")
        return "A 16-bit signed integer.";
    if (type == "LONG")
        return "A 32-bit signed integer.";
    if (type == "BSTR")
        return "Text (UTF-8 on the wire, UTF-16 inside).";
    if (type == "IDispatch*")
        return "An object on the answering connection, held for the caller's connection until it calls "
               "Folio.COM.Unknown.Release on it or leaves the bus; \"/\" is no object.";
    return {};
}

std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

void WriteDoc(std::ostream& out, const std::string& indent, const std::string& doc)
{
    if (!doc.empty())
        out << indent << "<annotation name=\"org.gtk.GDBus.DocString\" value=\"" << Escape(doc) << "\"/>\n";
}

void WriteMember(std::ostream& out, const char* element, const Member& m)
{
    out << "    <" << element << " name=\"" << m.name << "\">\n";
    WriteDoc(out, "      ", m.doc);
    for (const auto& [name, value] : m.annotations)
        out << "      <annotation name=\"" << name << "\" value=\"" << Escape(value) << "\"/>\n";
    for (const Arg& a : m.args) {
        out << "      <arg name=\"" << a.name << "\" type=\"" << a.type << "\"";
        if (!a.direction.empty())
            out << " direction=\"" << a.direction << "\"";
        if (a.doc.empty()) {
            out << "/>\n";
        } else {
            out << ">\n";
            WriteDoc(out, "        ", a.doc);
            out << "      </arg>\n";
        }
    }
    out << "    </" << element << ">\n";
}

std::string Describe(const Interface& i)
{
    std::ostringstream out;
    out << "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
           "<!-- Written by the build from the document server's interface declarations; do not edit. -->\n"
           "<node>\n  <interface name=\""
        << i.name << "\">\n";
    WriteDoc(out, "    ", i.doc);
    for (const Member& m : i.methods)
        WriteMember(out, "method", m);
    for (const Member& s : i.signals)
        WriteMember(out, "signal", s);
    out << "  </interface>\n</node>\n";
    return out.str();
}

// The runtime's own interfaces, as platform/com serves them.
std::vector<Interface> RuntimeInterfaces()
{
    const std::string client =
        "What the caller tells of itself, as environment variables: DISPLAY and XAUTHORITY (the X display "
        "its windows are on, where the server shows its views), LANG (the language of the descriptions "
        "of failures: a value that starts with ja gets Japanese, every other English), and ERRORINFO (any "
        "value: each failure's HRESULT, source, help file and help context come in a Folio.COM.ErrorInfo "
        "signal just before the error reply), and KEEP (any value: for a caller whose connection lasts one "
        "call, such as gdbus call or busctl; the object answered, and every object that a call on it from a "
        "connection that holds none answers, stays with the server until the document it speaks for closes "
        "or its window goes, and what such calls open stays open when their connection goes). Every key may "
        "be left out.";
    Interface classObject{
        "Folio.COM.ClassObject",
        "The class object of one class of the server, at /Folio/Class/CLSID_<identifier> on the class's "
        "well-known name Folio.Class.CLSID_<identifier> (the identifier's hexadecimal digits, dashes as "
        "underscores). The session bus starts the server when this name is first called.",
        {
            {"CreateInstance",
             {{"iid", "s", "in", "The interface identifier wanted, in registry form ({9B4CD3E8-...})."},
              {"client", "a{ss}", "in", client},
              {"object_path", "o", "out", "The new object (the application object for its class), held for the caller."}},
             "A new object of the class that answers interface iid.",
             {}},
            {"GetActiveObject",
             {{"client", "a{ss}", "in", client},
              {"object_path", "o", "out", "The running object, held for the caller."}},
             "The running object of the class: only the application class has one. Starts nothing that is "
             "not already running.",
             {}},
        },
        {}};
    Interface unknown{
        "Folio.COM.Unknown",
        "Answered by every object the server hands out. An object lives while some connection holds "
        "it: each answer that hands it out counts one reference for the caller's connection, and "
        "leaving the bus gives back all of a connection's references.",
        {
            {"QueryInterface",
             {{"iid", "s", "in", "An interface identifier in registry form."},
              {"supported", "b", "out", "Whether the object answers that interface."}},
             "Whether the object answers an interface. Its D-Bus interfaces are also listed by introspection.",
             {}},
            {"Release",
             {},
             "Gives back one of the caller's references to the object; with none left the object is no "
             "longer on the bus for the caller.",
             {{"org.freedesktop.DBus.Method.NoReply", "true"}}},
        },
        {}};
    return {classObject, unknown};
}

// A method's text, or what the server answers for a method that it does not offer.
std::string MethodText(const std::map<std::string, std::string>& texts, const std::string& key,
                       std::set<std::string>& used)
{
    auto t = texts.find(key);
    if (t == texts.end())
        return folio::docs::kNotOffered;
    used.insert(key);
    return t->second;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    folio::RegisterFolioInterfaces();
    const auto declared = DeclaredMethods();

    std::map<std::string, std::string> texts;
    for (const auto& t : folio::docs::kTexts)
        texts[std::string(t.interfaceName) + "." + t.member] = t.text;
    std::set<std::string> used;

    std::vector<Interface> interfaces = RuntimeInterfaces();
    for (const auto* info : com::wire::RegisteredInterfaces()) {
        std::string wireName = info->name;
        if (wireName.rfind("Folio.C", 0) != 0)
            continue;
        const std::string declaredName = wireName.substr(std::strlen("Folio."));
        Interface i{wireName, {}, {}, {}};
        if (auto t = texts.find(declaredName + "."); t != texts.end()) {
            i.doc = t->second;
            used.insert(t->first);
        }
        for (const auto& method : info->methods) {
            const std::string key = declaredName + "." + method.name;
            const auto d = declared.find(key);
            if (d == declared.end() || d->second.parameterTypes.size() != method.inNames.size()) {
                std::fprintf(stderr, "%s: %s does not match its declaration\n", argv[0], key.c_str());
                return 1;
            }
            Member m{method.name, {}, MethodText(texts, key, used), {}};
            for (std::size_t k = 0; k < method.inNames.size(); ++k)
                m.args.push_back({method.inNames[k], std::string(1, method.inSignature[k]), "in",
                                  TypeDoc(d->second.parameterTypes[k])});
            m.args.push_back({method.outName, method.outSignature, "out", TypeDoc(d->second.result)});
            i.methods.push_back(std::move(m));
        }
        for (const auto& signal : info->signals) {
            const std::string key = declaredName + "." + signal.name;
            const auto d = declared.find(key);
            if (d == declared.end() || d->second.parameterTypes.size() != signal.names.size()) {
                std::fprintf(stderr, "%s: signal %s does not match its declaration\n", argv[0], key.c_str());
                return 1;
            }
            Member m{signal.name, {}, MethodText(texts, key, used), {}};
            for (std::size_t k = 0; k < signal.names.size(); ++k)
                m.args.push_back({signal.names[k], std::string(1, signal.signature[k]), "",
                                  TypeDoc(d->second.parameterTypes[k])});
            i.signals.push_back(std::move(m));
        }
        interfaces.push_back(std::move(i));
    }
    for (const auto& [key, text] : texts) {
        if (!used.count(key)) {
            std::fprintf(stderr, "%s: Imports/Folio_Docs.h describes %s, which no interface has\n", argv[0], key.c_str());
            return 1;
        }
    }

    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    for (const Interface& i : interfaces) {
        std::ofstream file(folder / (i.name + ".xml"));
        file << Describe(i);
        if (!file.flush()) {
            std::fprintf(stderr, "%s: cannot write %s.xml in %s\n", argv[0], i.name.c_str(), argv[1]);
            return 1;
        }
    }
    return 0;
}
