#!/usr/bin/python
# -*- coding: utf-8 -*-
"""Keeps the Lumafen app installed and current through lumafen-setup."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: app
short_description: Keep the Lumafen app installed and current
description:
  - Runs C(lumafen-setup --headless --json --if-needed) on the host, which installs the
    Lumafen Store's current release into O(dest) unless the copy there already has it.
  - In check mode runs C(lumafen-setup --headless --json --check) instead, which asks the
    store only; nothing is downloaded or written.
  - The store's address comes from C(LUMAFEN_STORE_URL) in the environment, as for the
    installer.
  - A copy whose C(Info.plist) names the current version is trusted and left as it is,
    even when damaged; a plain C(lumafen-setup --headless) run replaces it.
  - A hold (O(hold_at), or the host's C(/etc/lumafen-setup/hold)) keeps the installed
    copy while the store offers another version; such a host reports C(held), no change.
  - An app open at O(dest) defers the update to the next run (C(deferred), exit status
    75): no change and no failure, with a warning.
version_added: "1.0.0"
options:
  dest:
    description: The folder the app (C(Lumafen.app)) is installed in.
    type: path
    required: true
  installer:
    description: The path of C(lumafen-setup); found on the host's PATH when not given.
    type: path
  hold_at:
    description:
      - Install only this version (C(--hold-at)); while the store offers another one, the
        installed copy stays and nothing is downloaded. Wins over the host's
        C(/etc/lumafen-setup/hold).
    type: str
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
author:
  - Lumafen Setup developers
"""

EXAMPLES = r"""
- name: Keep Lumafen current in the system-wide Applications folder
  lumafen.setup.app:
    dest: /Applications
"""

RETURN = r"""
version:
  description: The version at O(dest) after the run; in check mode the store's version.
  returned: success
  type: str
version_before:
  description: The version at O(dest) before the run; null when no app was there.
  returned: success
  type: str
path:
  description: The app's path, O(dest)/Lumafen.app.
  returned: always
  type: str
status:
  description: >-
    The installer's status (updated, current, newer_installed, held, deferred, update_available,
    not_installed, failed).
  returned: always
  type: str
bytes_downloaded:
  description: The bytes of the archive the installer received.
  returned: always
  type: int
"""

import json

from ansible.module_utils.basic import AnsibleModule

# "newer_installed": the copy is newer than the store's release, which the
# installer never installs unattended; the host is as the task wants it.
# "held": a hold keeps the installed copy; "deferred": the app is open, and the next
# run updates it. Neither is a failure, nor a change.
INSTALL_STATUSES = ("updated", "current", "newer_installed", "held", "deferred")
CHECK_STATUSES = ("current", "newer_installed", "held", "update_available", "not_installed")


def main():
    module = AnsibleModule(
        argument_spec=dict(
            dest=dict(type="path", required=True),
            installer=dict(type="path"),
            hold_at=dict(type="str"),
        ),
        supports_check_mode=True,
    )
    installer = module.params["installer"] or module.get_bin_path("lumafen-setup", required=True)
    command = [installer, "--headless", "--json", "--dest", module.params["dest"]]
    command.append("--check" if module.check_mode else "--if-needed")
    if module.params["hold_at"] is not None:
        command += ["--hold-at", module.params["hold_at"]]
    rc, out, err = module.run_command(command)
    try:
        report = json.loads(out)
    except ValueError:
        module.fail_json(msg="lumafen-setup gave no report: " + (err or out or "no output").strip(), rc=rc)

    result = dict(
        path=report.get("path"),
        status=report.get("status"),
        bytes_downloaded=report.get("bytes_downloaded", 0),
    )
    if report.get("status") == "failed":
        module.fail_json(msg=report.get("message"), rc=rc, **result)
    # An install reports one of the install's statuses, a check one of the check's
    # statuses. Any other answer (an installer that checked instead of installing,
    # or installed in check mode) is no success: the host is not as the task says.
    expected = CHECK_STATUSES if module.check_mode else INSTALL_STATUSES
    if report.get("status") not in expected:
        module.fail_json(
            msg="lumafen-setup answered %s where %s was expected: %s"
            % (report.get("status"), ", ".join(expected[:-1]) + " or " + expected[-1],
               report.get("message") or "no message"),
            rc=rc,
            **result
        )

    if report.get("status") == "deferred":
        module.warn(report.get("message") or "the update waits for the next run")

    before = report.get("version_before")
    after = report.get("version_after")
    if module.check_mode:
        changed = report["status"] in ("update_available", "not_installed")
    else:
        changed = bool(report.get("changed"))
    result.update(changed=changed, version=after, version_before=before)
    if module._diff and changed:
        result["diff"] = dict(
            before_header=report.get("path"),
            after_header=report.get("path"),
            before="version: %s\n" % (before if before is not None else "(not installed)"),
            after="version: %s\n" % after,
        )
    module.exit_json(**result)


if __name__ == "__main__":
    main()
