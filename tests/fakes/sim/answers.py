"""Answers in the shapes the simulated services give them, and a request's header."""

import json

from fake_server import Response


def json_answer(status, value, content_type="application/json; charset=utf-8"):
    return Response({"status": status, "headers": {"Content-Type": content_type},
                     "body": json.dumps(value, ensure_ascii=False)})


def bot_error(code, description):
    """A Bot API error: {"ok": false, ...}, with the Bot API's bare JSON content type."""
    return json_answer(code, {"ok": False, "error_code": code, "description": description},
                       content_type="application/json")


def bot_ok(result):
    return json_answer(200, {"ok": True, "result": result}, content_type="application/json")


def header(record, name):
    """The value of a recorded request's header `name` (any case), or None."""
    for k, v in record["headers"]:
        if k.lower() == name.lower():
            return v
    return None
