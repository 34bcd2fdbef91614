"""Checks that the promtool unit tests cover every rule of the rules file: each alert is expected
to fire at some evaluation and to stay quiet at another, and each recording rule's output is
checked by an expression test. promtool itself only runs the tests that exist.

    check_rule_tests.py RULES.yml TESTS.yml
"""

import sys

import yaml


def rules_of(path):
    with open(path, encoding="utf-8") as f:
        document = yaml.safe_load(f)
    alerts, records = set(), set()
    for group in document["groups"]:
        for rule in group["rules"]:
            if "alert" in rule:
                alerts.add(rule["alert"])
            else:
                records.add(rule["record"])
    return alerts, records


def coverage_of(path):
    with open(path, encoding="utf-8") as f:
        document = yaml.safe_load(f)
    fires, quiet, checked = set(), set(), set()
    for test in document["tests"]:
        for check in test.get("alert_rule_test", []):
            (fires if check.get("exp_alerts") else quiet).add(check["alertname"])
        for check in test.get("promql_expr_test", []):
            if check.get("exp_samples"):
                checked.add(check["expr"].strip())
    return fires, quiet, checked


def main(rules_path, tests_path):
    alerts, records = rules_of(rules_path)
    fires, quiet, checked = coverage_of(tests_path)
    problems = []
    problems += ["alert %s is never expected to fire" % a for a in sorted(alerts - fires)]
    problems += ["alert %s is never expected to stay quiet" % a for a in sorted(alerts - quiet)]
    problems += ["recording rule %s has no expected value" % r for r in sorted(records - checked)]
    problems += ["tests name %s, which the rules do not define" % a
                 for a in sorted((fires | quiet) - alerts)]
    for problem in problems:
        print(problem, file=sys.stderr)
    if not problems:
        print("%d alerts and %d recording rules covered" % (len(alerts), len(records)))
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
