"""docs/protocol.schema.json against the reference and the code: the same
commands (with the same arguments), the same events, the same status
members, and room for every error text the reference gives.

Run by ctest (docs_schema) as: python3 test_protocol_schema.py <repository>."""

import json
import os
import re
import sys
import unittest

import jsonschema

REPO = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))

# How the command table's argument types are written in the schema.
ARG_TYPES = {
    "Integer": {"$ref": "#/$defs/int32"},
    "Boolean": {"type": "boolean"},
    "Text": {"type": "string"},
    "Number": {"type": "number"},
    "Array": "array",
}
# Values put in for the placeholders of the reference's error texts.
PLACEHOLDERS = {"slot": "1"}
PLACEHOLDER_TEXT = "Cam B"


def read(*path):
    with open(os.path.join(REPO, *path), encoding="utf-8") as f:
        return f.read()


SCHEMA = json.loads(read("docs", "protocol.schema.json"))
DEFS = SCHEMA["$defs"]


def names_with_prefix(prefix, exclude=()):
    return {name[len(prefix) :] for name in DEFS if name.startswith(prefix)} - set(exclude)


def command_rows():
    """{command: {argument: ArgType}} from src/server/command_table.cpp."""
    table = read("src", "server", "command_table.cpp")
    table = table[table.index("commandTable()") :]
    row_start = re.compile(r'\{"([a-z]+(?:\.[a-z]+)*)",\s*\{')
    starts = list(row_start.finditer(table))
    rows = {}
    for index, start in enumerate(starts):
        end = starts[index + 1].start() if index + 1 < len(starts) else len(table)
        args = re.findall(r'\{"(\w+)",\s*ArgType::(\w+)', table[start.end() - 1 : end])
        rows[start.group(1)] = dict(args)
    return rows


def sent_events():
    """The event names handed to the module's broadcast calls."""
    code = read("src", "module", "event_relay.cpp") + read("src", "module", "hotkeys.cpp")
    return set(
        re.findall(
            r"\b(?:broadcast|broadcastEvent|queueEvent)\s*\(\s*"
            r'(?:(?:QStringLiteral|QLatin1String|QString::fromUtf8)\s*\(\s*)?"([^"\\]+)"',
            code,
        )
    )


class Reference:
    """docs/protocol.md cut at its headings (outside code blocks)."""

    def __init__(self, text):
        self.lines = text.split("\n")
        self.headings = []  # (level, text, line)
        fenced = False
        for number, line in enumerate(self.lines):
            if line.startswith("```"):
                fenced = not fenced
                continue
            match = None if fenced else re.match(r"^(#{1,6})\s+(.*)$", line)
            if match:
                self.headings.append((len(match.group(1)), match.group(2).strip(), number))

    def _index(self, level, text):
        for index, (heading_level, heading_text, _) in enumerate(self.headings):
            if heading_level == level and heading_text == text:
                return index
        raise AssertionError("docs/protocol.md has no %s %s" % ("#" * level, text))

    def section(self, level, text, intro_only=False):
        """The lines under a heading, up to the next heading of the same or
        a higher level (any heading with intro_only)."""
        index = self._index(level, text)
        begin = self.headings[index][2] + 1
        end = len(self.lines)
        for heading_level, _, line in self.headings[index + 1 :]:
            if intro_only or heading_level <= level:
                end = line
                break
        return self.lines[begin:end]

    def command_sections(self):
        """{command: lines} for each ### `cmd` of the Commands chapter."""
        chapter = self._index(2, "Commands")
        sections = {}
        for level, text, _ in self.headings[chapter + 1 :]:
            if level <= 2:
                break
            match = re.fullmatch(r"`([^`]+)`", text)
            if level == 3 and match:
                sections[match.group(1)] = self.section(3, text)
        return sections


def table_rows(lines, header=None):
    """The cells of the rows of the tables in lines (of the tables whose
    first header cell is header, when given)."""
    rows, current, wanted = [], None, header is None
    for line in lines:
        if not line.startswith("|"):
            current = None
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if current is None:
            current, wanted = cells, header is None or cells[0] == header
        elif wanted and not re.fullmatch(r"-+", cells[0].replace(":", "")):
            rows.append(cells)
    return rows


def first_names(rows, quoted=False):
    pattern = r'\[?`"([^"`]+)"`' if quoted else r"\[?`([^`]+)`"
    return {m.group(1) for m in (re.match(pattern, row[0]) for row in rows) if m}


REFERENCE = Reference(read("docs", "protocol.md"))


def subschema_validator(schema):
    """A validator of schema, a part of the root schema (its references
    resolve in the root's $defs)."""
    root = {key: value for key, value in SCHEMA.items() if key != "oneOf"}
    root["$defs"] = dict(DEFS, part=schema)
    root["$ref"] = "#/$defs/part"
    return jsonschema.Draft202012Validator(root)


def failure_branches(cmd):
    """The failure replies of a command's reply schema ($defs/reply.<cmd>)."""
    reply = DEFS["reply." + cmd]
    branches = reply.get("oneOf", [reply])
    return [b for b in branches if b.get("properties", {}).get("ok") == {"const": False}]


def const_texts(schema):
    """The exact texts an error schema allows (consts, following $refs)."""
    if "$ref" in schema:
        return const_texts(DEFS[schema["$ref"].rsplit("/", 1)[1]])
    texts = {schema["const"]} if "const" in schema else set(schema.get("enum", ()))
    for alternative in schema.get("anyOf", []) + schema.get("oneOf", []):
        texts |= const_texts(alternative)
    return texts


class SchemaAgainstCode(unittest.TestCase):
    def test_schema_is_draft_2020_12_of_protocol_2(self):
        self.assertEqual(SCHEMA["$schema"], "https://json-schema.org/draft/2020-12/schema")
        jsonschema.Draft202012Validator.check_schema(SCHEMA)
        self.assertEqual(DEFS["hello"]["properties"]["protocol"], {"const": 2})
        self.assertIn("/2/", SCHEMA["$id"])

    def test_every_command_has_a_request_and_a_reply_and_no_other(self):
        commands = set(command_rows())
        self.assertGreaterEqual(len(commands), 13)  # the extraction found the table
        self.assertEqual(names_with_prefix("request."), commands)
        self.assertEqual(names_with_prefix("reply.", exclude={"unknownCommand"}), commands)
        self.assertEqual({r["$ref"] for r in DEFS["req"]["oneOf"]}, {"#/$defs/request." + c for c in commands})
        self.assertEqual(
            {r["$ref"] for r in DEFS["res"]["anyOf"]},
            {"#/$defs/reply." + c for c in commands | {"unknownCommand"}},
        )

    def test_request_arguments_are_the_command_rows(self):
        for cmd, args in command_rows().items():
            with self.subTest(cmd):
                request = DEFS["request." + cmd]
                self.assertEqual(request["properties"]["cmd"], {"const": cmd})
                properties = request["properties"]["args"].get("properties", {})
                self.assertEqual(set(properties), set(args))
                for name, arg_type in args.items():
                    expected = ARG_TYPES[arg_type]
                    if expected == "array":
                        self.assertEqual(properties[name]["type"], "array", name)
                    else:
                        self.assertEqual(properties[name], expected, name)

    def test_every_event_sent_has_a_schema_and_no_other(self):
        sent = sent_events()
        self.assertGreaterEqual(len(sent), 11)  # the extraction found the calls
        self.assertEqual(names_with_prefix("event."), sent)
        self.assertEqual({r["$ref"] for r in DEFS["event"]["oneOf"]}, {"#/$defs/event." + e for e in sent})
        for name in sent:
            self.assertEqual(DEFS["event." + name]["properties"]["event"], {"const": name})


class SchemaAgainstReference(unittest.TestCase):
    def test_commands_table_names_the_schema_commands(self):
        rows = table_rows(REFERENCE.section(2, "Commands", intro_only=True))
        self.assertEqual(first_names(rows), names_with_prefix("request."))

    def test_commands_that_can_fail_have_a_failure_reply(self):
        for row in table_rows(REFERENCE.section(2, "Commands", intro_only=True)):
            cmd = re.match(r"\[`([^`]+)`\]", row[0]).group(1)
            with self.subTest(cmd):
                self.assertIn(row[-1], ("yes", "no"))
                self.assertEqual(bool(failure_branches(cmd)), row[-1] == "yes")

    def test_events_table_names_the_schema_events(self):
        rows = table_rows(REFERENCE.section(2, "Events", intro_only=True))
        self.assertEqual(first_names(rows), names_with_prefix("event."))

    def test_event_members_are_the_reference_members(self):
        for row in table_rows(REFERENCE.section(2, "Events", intro_only=True)):
            name = re.match(r"`([^`]+)`", row[0]).group(1)
            with self.subTest(name):
                members = set(re.findall(r"`(\w+)` \(", row[1]))
                self.assertEqual(set(DEFS["event." + name]["properties"]) - {"op", "event"}, members)

    def test_status_members_are_the_ready_table(self):
        documented = first_names(table_rows(REFERENCE.section(3, "`ready`")), quoted=True) - {"op"}
        self.assertGreaterEqual(len(documented), 9)
        self.assertEqual(set(DEFS["statusMembers"]["properties"]), documented)
        self.assertEqual(set(DEFS["ready"]["properties"]), {"op"})

    def test_hello_members_are_the_hello_table(self):
        documented = first_names(table_rows(REFERENCE.section(2, "`hello`")), quoted=True)
        self.assertEqual(set(DEFS["hello"]["properties"]), documented)
        self.assertEqual(set(DEFS["hello"]["required"]), documented)

    def test_config_members_are_the_config_table(self):
        documented = first_names(table_rows(REFERENCE.section(3, "The port and `config.json`"), "Member"), quoted=True)
        self.assertGreaterEqual(len(documented), 7)
        self.assertEqual(set(DEFS["config.json"]["properties"]), documented)

    def error_tables(self):
        """{command: the error texts of its section's Error table}; a
        section whose errors are "exactly as" another command's takes that
        command's table."""
        sections = REFERENCE.command_sections()
        tables = {cmd: first_names(table_rows(lines, "Error")) for cmd, lines in sections.items()}
        for cmd, lines in sections.items():
            same = re.search(r"errors: exactly as \[`([^`]+)`\]", " ".join(lines))
            if same:
                tables[cmd] = tables[same.group(1)]
        return tables

    def test_every_documented_error_text_is_allowed(self):
        tables = self.error_tables()
        self.assertGreaterEqual(sum(map(len, tables.values())), 15)  # the tables were found
        for cmd, texts in tables.items():
            errors = [branch["properties"]["error"] for branch in failure_branches(cmd)]
            allowed = subschema_validator({"anyOf": errors or [False]})
            for text in texts:
                example = re.sub(r"\{(\w+)\}", lambda m: PLACEHOLDERS.get(m.group(1), PLACEHOLDER_TEXT), text)
                with self.subTest(cmd=cmd, error=example):
                    self.assertTrue(allowed.is_valid(example))

    def test_every_exact_error_text_of_the_schema_is_documented(self):
        for cmd, texts in self.error_tables().items():
            for branch in failure_branches(cmd):
                for text in const_texts(branch["properties"]["error"]):
                    with self.subTest(cmd=cmd, error=text):
                        self.assertIn(text, texts)

    def test_unknown_command_text(self):
        lines = " ".join(REFERENCE.section(3, "Unknown commands"))
        self.assertIn("`unknown command {cmd}`", lines)
        unknown = subschema_validator({"$ref": "#/$defs/reply.unknownCommand"})
        for id_, text in ((3, "unknown command Status"), (0, "unknown command ")):
            reply = {"op": "res", "id": id_, "ok": False, "error": text, "code": "unknown_command"}
            self.assertTrue(unknown.is_valid(reply))

    def test_error_codes_table_is_the_schema(self):
        """The reference's code table names the schema's codes, each with
        the commands whose failures may carry it; every failure carries
        one."""
        documented = {}
        for row in table_rows(REFERENCE.section(3, "Error codes"), "Code"):
            commands = set(re.findall(r"\[`([^`]+)`\]", row[2]))
            if "names no command" in row[2]:
                commands.add("unknownCommand")
            documented[re.match(r"`([^`]+)`", row[0]).group(1)] = commands
        self.assertEqual(set(documented), set(DEFS["errorCode"]["enum"]))
        allowed = {}
        for cmd in names_with_prefix("reply."):
            for branch in failure_branches(cmd):
                with self.subTest(cmd=cmd):
                    self.assertIn("code", branch["required"])
                    code = branch["properties"]["code"]["allOf"]
                    self.assertEqual(code[0], {"$ref": "#/$defs/errorCode"})
                for name in code[1]["enum"]:
                    allowed.setdefault(name, set()).add(cmd)
        self.assertEqual(allowed, documented)

    def test_worked_session_matches_the_schema(self):
        """Each message of the worked session is a server or client message,
        each reply the reply of its request's command."""
        commands = {}
        messages = 0
        for line in REFERENCE.section(2, "A worked session"):
            match = re.match(r"^([\u2190\u2192]) (\{.*)$", line)
            if not match:
                continue
            messages += 1
            message = json.loads(match.group(2))
            if match.group(1) == "\u2192":
                definition = "request." + message["cmd"] if message["op"] == "req" else message["op"]
                if message["op"] == "req":
                    commands[message["id"]] = message["cmd"]
            elif message["op"] == "res":
                definition = "reply." + commands[message["id"]]
            else:
                definition = "serverMessage"
            validator = subschema_validator({"$ref": "#/$defs/" + definition})
            with self.subTest(line):
                self.assertEqual([e.message for e in validator.iter_errors(message)], [])
        self.assertGreaterEqual(messages, 10)


if __name__ == "__main__":
    unittest.main()
