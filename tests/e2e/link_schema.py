"""docs/protocol.schema.json as the suite's check of the wire: every message
a LinkClient receives, and every request it sends as well-formed, must match
the schema's definition for it, or the test fails naming the message, the
definition and what does not match.

Which definition applies is picked here, the way a client picks: by "op",
then by "event" for events and, for replies, by the "cmd" of the request the
reply answers (the server answers a connection's requests one by one, in
order)."""

import collections
import json
import os

import jsonschema

SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "protocol.schema.json")
SHOWN = 300  # characters of a message or an error shown in a failure

with open(SCHEMA_PATH, encoding="utf-8") as _file:
    SCHEMA = json.load(_file)
COMMANDS = {name[len("reply.") :] for name in SCHEMA["$defs"] if name.startswith("reply.")} - {"unknownCommand"}
EVENTS = {name[len("event.") :] for name in SCHEMA["$defs"] if name.startswith("event.")}
INT32 = range(-(2**31), 2**31)

_validators = {}


def validator(definition):
    """A validator of $defs/<definition>, resolving references in the whole
    schema."""
    if definition not in _validators:
        if definition not in SCHEMA["$defs"]:
            raise AssertionError("docs/protocol.schema.json has no $defs/%s" % definition)
        root = {key: value for key, value in SCHEMA.items() if key != "oneOf"}
        root["$ref"] = "#/$defs/" + definition
        _validators[definition] = jsonschema.Draft202012Validator(root)
    return _validators[definition]


def _shorten(text):
    return text if len(text) <= SHOWN else text[:SHOWN] + "..."


def _describe(error, depth=0):
    where = "/".join(str(part) for part in error.absolute_path) or "the message"
    lines = ["%s- at %s: %s" % ("  " * depth, where, _shorten(error.message))]
    for alternative in sorted(error.context, key=lambda e: (list(e.schema_path), e.message)):
        lines.extend(_describe(alternative, depth + 1))
    return lines


def check(message, definition, what):
    """Fails (AssertionError) when message does not match $defs/<definition>."""
    errors = sorted(validator(definition).iter_errors(message), key=lambda e: list(e.absolute_path))
    if errors:
        lines = ["%s does not match docs/protocol.schema.json#/$defs/%s:" % (what, definition)]
        lines.append("  " + _shorten(json.dumps(message, ensure_ascii=False)))
        for error in errors:
            lines.extend("  " + line for line in _describe(error))
        raise AssertionError("\n".join(lines))


def request_definition(message):
    """The definition a message the client sends is checked against."""
    op, cmd = message.get("op"), message.get("cmd")
    if op == "auth":
        return "auth"
    if op == "req" and cmd in COMMANDS:
        return "request." + cmd
    return "clientMessage"


def check_malformed(message):
    """Fails when a request a test marks malformed is well-formed after all:
    the mark exempts only what the schema refuses."""
    if validator(request_definition(message)).is_valid(message):
        raise AssertionError("a request marked malformed matches the schema: %s" % _shorten(json.dumps(message)))


def read_id(value):
    """A request's "id" as the server reads it: a whole number within the
    32-bit signed range, else 0."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return 0
    if isinstance(value, float) and not value.is_integer():
        return 0
    return int(value) if int(value) in INT32 else 0


class WireCheck:
    """One connection's checks: requests sent are remembered (id and cmd as
    the server reads them) so that each reply is checked against the reply
    of its command."""

    def __init__(self):
        self.pending = collections.deque()

    def sent(self, message, well_formed):
        if well_formed:
            check(message, request_definition(message), "a message the test sends as well-formed")
        if isinstance(message, dict) and message.get("op") == "req":
            cmd = message.get("cmd")
            self.pending.append((read_id(message.get("id")), cmd if isinstance(cmd, str) else ""))

    def received(self, message):
        op = message.get("op")
        if op in ("hello", "ready", "denied"):
            check(message, op, 'a "%s"' % op)
        elif op == "event":
            name = message.get("event")
            if name not in EVENTS:
                raise AssertionError("an event the schema does not know: %s" % _shorten(json.dumps(message)))
            check(message, "event." + name, 'a "%s" event' % name)
        elif op == "res":
            cmd = self._command_answered(message.get("id"))
            if cmd is None:
                check(message, "res", "a reply to no request this client sent")
            elif cmd in COMMANDS:
                check(message, "reply." + cmd, 'the reply to "%s"' % cmd)
            else:
                check(message, "reply.unknownCommand", "the reply to the unknown command %r" % cmd)
        else:
            raise AssertionError("a message of an \"op\" the schema does not know: %s" % _shorten(json.dumps(message)))

    def _command_answered(self, reply_id):
        """The cmd of the oldest request sent with that id; requests sent
        before it that were never answered (such as one refused before
        authentication) are dropped."""
        for index, (request_id, cmd) in enumerate(self.pending):
            if request_id == reply_id:
                for _ in range(index + 1):
                    self.pending.popleft()
                return cmd
        return None
