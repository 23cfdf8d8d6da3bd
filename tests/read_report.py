"""Reads a GoogleTest report, JSON or XML, with the standard library's strict
parsers and prints what the suite's own tests compare: for each test its name,
its failure texts and its properties, as NUL-terminated fields:
  test NAME | failure TEXT | property KEY VALUE
Any report that does not parse fails with a traceback and a non-zero status.
"""
import json
import sys
import xml.etree.ElementTree as ElementTree

# What GoogleTest itself writes on a test in a JSON report; the rest are properties.
JSON_TEST_FIELDS = {"name", "file", "line", "status", "result", "timestamp", "time", "classname",
                    "failures", "skipped", "type_param", "value_param"}


def tests_of_json(text):
    report = json.loads(text)  # strict: raw control characters are refused
    for suite in report["testsuites"]:
        for test in suite["testsuite"]:
            failures = [f["failure"] for f in test.get("failures", [])]
            properties = {k: v for k, v in test.items() if k not in JSON_TEST_FIELDS}
            yield test["name"], failures, properties


def tests_of_xml(text):
    root = ElementTree.fromstring(text)
    for test in root.iter("testcase"):
        failures = [f.get("message") for f in test.findall("failure")]
        properties = {p.get("name"): p.get("value") for p in test.iter("property")}
        yield test.get("name"), failures, properties


def main(path):
    with open(path, "rb") as report:
        text = report.read().decode("utf-8")  # strict: invalid UTF-8 fails
    tests = tests_of_json(text) if text.lstrip().startswith("{") else tests_of_xml(text)
    out = sys.stdout.buffer
    for name, failures, properties in tests:
        out.write(b"test\0" + name.encode() + b"\0")
        for failure in failures:
            out.write(b"failure\0" + failure.encode("utf-8") + b"\0")
        for key, value in properties.items():
            out.write(b"property\0" + key.encode() + b"\0" + value.encode("utf-8") + b"\0")


if __name__ == "__main__":
    main(sys.argv[1])
