"""Renders test cases with Python's Jinja2, the reference for the engine's
differential tests.

Reads a JSON array of cases from the file named by the first argument; each
case is {"mode": "template" | "expression" | "names", "source": text,
"context": object}. Writes a JSON array of results, one per case:
{"ok": true, "out": text} or {"ok": false, "error": text}. For expressions
"out" is Python's repr of the value; for names it is the sorted names
joined by commas.
"""
import json
import sys

from jinja2 import ChainableUndefined, Environment, meta


def split(value, sep=None, maxsplit=None):
    # The engine adds a split filter (Python's str.split) that Jinja lacks.
    return str(value).split(sep, -1 if maxsplit is None else maxsplit)


def main():
    env = Environment(undefined=ChainableUndefined)
    env.filters["split"] = split
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    results = []
    for case in cases:
        try:
            ctx = case.get("context") or {}
            if case["mode"] == "template":
                out = env.from_string(case["source"]).render(ctx)
            elif case["mode"] == "expression":
                value = env.compile_expression(case["source"], undefined_to_none=False)(**ctx)
                out = "" if isinstance(value, ChainableUndefined) else repr(value)
            else:
                out = ",".join(sorted(meta.find_undeclared_variables(env.parse(case["source"]))))
            results.append({"ok": True, "out": out})
        except Exception as e:  # every failure is a result to compare
            results.append({"ok": False, "error": f"{type(e).__name__}: {e}"})
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
