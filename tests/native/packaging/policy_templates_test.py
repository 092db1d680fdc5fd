#!/usr/bin/env python3
"""The Group Policy administrative templates against themselves and the README.

    policy_templates_test.py ADMX ADML README

- both files are well-formed XML in the policy definitions namespace;
- every $(string.ID) and $(presentation.ID) that the ADMX names is defined
  in the ADML, and every control of a presentation belongs to an element of
  the same kind in the policy that shows it, and every element has one;
- every category and supportedOn reference is defined;
- every policy is a machine policy on the service's own key and says in its
  explanation that it is a preference;
- every row of the README's settings table is written by the ADMX with the
  same key, value name and type, and every value the ADMX writes has a row.
Prints one line per fault and exits with 1 when there is any.
"""
import re
import sys
import xml.etree.ElementTree as ElementTree

NAMESPACE = "{http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions}"
SERVICE_KEY = "SYSTEM\\CurrentControlSet\\Services\\LarkspireCPU"
# The presentation control that shows each kind of element.
CONTROL_OF_ELEMENT = {
    "text": {"textBox", "comboBox"},
    "decimal": {"decimalTextBox"},
    "longDecimal": {"longDecimalTextBox"},
    "boolean": {"checkBox"},
    "enum": {"dropdownList"},
    "list": {"listBox"},
    "multiText": {"multiTextBox"},
}

faults = []


def fault(text):
    faults.append(text)


def tag(element):
    return element.tag[len(NAMESPACE):] if element.tag.startswith(NAMESPACE) else element.tag


def parse(path, root_name):
    try:
        root = ElementTree.parse(path).getroot()
    except (ElementTree.ParseError, OSError) as error:
        fault(f"{path}: not well-formed XML: {error}")
        return None
    if root.tag != NAMESPACE + root_name:
        fault(f"{path}: the root is {root.tag}, not {root_name} in the policy definitions namespace")
        return None
    return root


def references(root, kind):
    """Every $(kind.ID) in the attributes of the tree, as (ID, where)."""
    found = []
    for element in root.iter():
        for name, value in element.attrib.items():
            for match in re.finditer(r"\$\(" + kind + r"\.([^)]*)\)", value):
                found.append((match.group(1), f"{tag(element)} {element.get('name', element.get('id', ''))} {name}"))
    return found


def value_type(element, policy):
    """The registry type an element or a policy's own value writes."""
    kind = tag(element)
    if kind == "text":
        return "REG_EXPAND_SZ" if element.get("expandable") == "true" else "REG_SZ"
    if kind == "decimal":
        return "REG_SZ" if element.get("storeAsText") == "true" else "REG_DWORD"
    if kind == "longDecimal":
        return "REG_SZ" if element.get("storeAsText") == "true" else "REG_QWORD"
    if kind == "list":
        return "REG_EXPAND_SZ" if element.get("expandable") == "true" else "REG_SZ"
    if kind == "multiText":
        return "REG_MULTI_SZ"
    if kind == "policy":
        enabled = element.find(NAMESPACE + "enabledValue")
        if enabled is None or len(enabled) == 0:
            return "REG_DWORD"  # an enabled policy without a value writes the number 1
        return {"string": "REG_SZ", "decimal": "REG_DWORD", "longDecimal": "REG_QWORD"}.get(tag(enabled[0]), "?")
    return "?"


def written_values(admx):
    """What the ADMX writes: {(key, value name or None for a list): (type, policy)}."""
    written = {}
    for policy in admx.iter(NAMESPACE + "policy"):
        name = policy.get("name")
        key = policy.get("key", "")
        if policy.get("valueName"):
            written[(key.lower(), policy.get("valueName").lower())] = (value_type(policy, policy), name)
        elements = policy.find(NAMESPACE + "elements")
        for element in [] if elements is None else list(elements):
            element_key = element.get("key", key)
            value_name = None if tag(element) == "list" else (element.get("valueName") or "").lower()
            written[(element_key.lower(), value_name)] = (value_type(element, policy), name)
    return written


def check_templates(admx, adml):
    strings = {s.get("id") for s in adml.iter(NAMESPACE + "string")}
    presentations = {p.get("id"): p for p in adml.iter(NAMESPACE + "presentation")}
    for string_id, where in references(admx, "string"):
        if string_id not in strings:
            fault(f"ADML: no string {string_id} (named by {where})")
    for presentation_id, where in references(admx, "presentation"):
        if presentation_id not in presentations:
            fault(f"ADML: no presentation {presentation_id} (named by {where})")

    categories = {c.get("name") for c in admx.iter(NAMESPACE + "category")}
    supported = {d.get("name") for d in admx.iter(NAMESPACE + "definition")}
    for policy in admx.iter(NAMESPACE + "policy"):
        name = policy.get("name")
        for attribute in ("name", "class", "displayName", "explainText", "key"):
            if not policy.get(attribute):
                fault(f"ADMX: policy {name} has no {attribute}")
        if policy.get("class") != "Machine":
            fault(f"ADMX: policy {name} is not a machine policy")
        key = policy.get("key", "")
        if not (key + "\\").lower().startswith((SERVICE_KEY + "\\Parameters\\").lower()):
            fault(f"ADMX: policy {name} writes {key}, outside the service's Parameters")
        parent = policy.find(NAMESPACE + "parentCategory")
        if parent is None or parent.get("ref") not in categories:
            fault(f"ADMX: policy {name} is in no defined category")
        on = policy.find(NAMESPACE + "supportedOn")
        if on is None or on.get("ref") not in supported:
            fault(f"ADMX: policy {name} has no defined supportedOn")
        explain = re.fullmatch(r"\$\(string\.(.*)\)", policy.get("explainText", ""))
        explain_text = next((s.text or "" for s in adml.iter(NAMESPACE + "string")
                             if explain and s.get("id") == explain.group(1)), "")
        if "preference" not in explain_text:
            fault(f"ADML: the explanation of {name} does not say that it is a preference")

        elements = policy.find(NAMESPACE + "elements")
        elements = [] if elements is None else list(elements)
        presentation_ref = re.fullmatch(r"\$\(presentation\.(.*)\)", policy.get("presentation", ""))
        presentation = presentations.get(presentation_ref.group(1)) if presentation_ref else None
        if elements and presentation is None:
            fault(f"ADMX: policy {name} has elements but no presentation")
        controls = {} if presentation is None else {
            c.get("refId"): tag(c) for c in presentation if c.get("refId")}
        by_id = {e.get("id"): tag(e) for e in elements}
        for element_id, kind in by_id.items():
            if element_id not in controls:
                fault(f"ADML: no control for element {element_id} of policy {name}")
            elif controls[element_id] not in CONTROL_OF_ELEMENT.get(kind, set()):
                fault(f"ADML: element {element_id} ({kind}) of policy {name} is shown by a {controls[element_id]}")
        for ref_id in controls:
            if ref_id not in by_id:
                fault(f"ADML: presentation of policy {name} shows {ref_id}, which it has no element for")


def readme_settings(readme_path):
    """The settings table's rows: (key, value name or None for an image name, type)."""
    lines = open(readme_path, encoding="utf-8").read().splitlines()
    header = next((i for i, line in enumerate(lines)
                   if re.fullmatch(r"\| *Value *\| *Key *\| *Type *\|.*", line)), None)
    if header is None:
        fault("README: no settings table (| Value | Key | Type | ...)")
        return []
    rows = []
    for line in lines[header + 2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        value, key = cells[0], cells[1].strip("`")
        name = re.fullmatch(r"`([^`]+)`", value)
        types = re.findall(r"REG_[A-Z_]+", cells[2])
        if not types:
            fault(f"README: the row of {value} names no type")
            continue
        rows.append((SERVICE_KEY + "\\" + key, name.group(1) if name else None, types[0], value))
    return rows


def check_readme(admx, readme_path):
    written = written_values(admx)
    listed = set()
    for key, name, value_kind, shown in readme_settings(readme_path):
        entry = (key.lower(), name.lower() if name else None)
        listed.add(entry)
        if entry not in written:
            fault(f"ADMX: nothing writes {shown} under {key}")
        elif written[entry][0] != value_kind:
            fault(f"ADMX: policy {written[entry][1]} writes {shown} as {written[entry][0]}, the README says {value_kind}")
    for entry, (value_kind, policy) in written.items():
        if entry not in listed:
            fault(f"README: no row for {entry[1] or 'the list'} under {entry[0]}, which policy {policy} writes")


def main():
    if len(sys.argv) != 4:
        print("usage: policy_templates_test.py ADMX ADML README", file=sys.stderr)
        return 2
    admx = parse(sys.argv[1], "policyDefinitions")
    adml = parse(sys.argv[2], "policyDefinitionResources")
    if admx is not None and adml is not None:
        check_templates(admx, adml)
        check_readme(admx, sys.argv[3])
    for text in faults:
        print(text)
    if not faults:
        print(f"templates and README agree: {len(written_values(admx))} values")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
