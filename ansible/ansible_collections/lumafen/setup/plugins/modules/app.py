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
  - In check mode runs C(lumafen-setup --headless --json --check --if-needed) instead, which
    asks the store only; nothing is downloaded or written.
  - The store's address comes from C(LUMAFEN_STORE_URL) in the environment, as for the
    installer.
  - A copy whose C(Info.plist) names the current version is trusted and left as it is,
    even when damaged; a plain C(lumafen-setup --headless) run replaces it.
  - A hold (O(hold_at), or the host's C(/etc/lumafen-setup/hold)) keeps the installed
    copy while the store offers another version; such a host reports C(held), no change.
  - An app open at O(dest) defers the update to the next run (C(deferred), exit status
    75): no change and no failure, with a warning.
  - With O(state=rolled_back), runs C(lumafen-setup --headless --json --rollback) instead,
    which puts back the copy the last update replaced (kept beside the app as
    C(.Lumafen.app.previous)); nothing is downloaded. A host whose last change was a
    rollback (the note C(.Lumafen.app.rolled-back-from) is beside the app) is left as it
    is, so the task changes a host once. In check mode nothing is written: the task
    reports the version the kept copy would bring back, and fails when there is none.
  - After a rollback, O(state=current) leaves the host while the store still offers the
    version it went back from (status C(held)).
version_added: "1.0.0"
options:
  dest:
    description: The folder the app (C(Lumafen.app)) is installed in.
    type: path
    required: true
  installer:
    description: The path of C(lumafen-setup); found on the host's PATH when not given.
    type: path
  state:
    description:
      - V(current) keeps the store's current release installed; V(rolled_back) goes back
        to the copy the last update replaced.
    type: str
    choices: [current, rolled_back]
    default: current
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

- name: Go back to the version before the last update
  lumafen.setup.app:
    dest: /Applications
    state: rolled_back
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
    The installer's status (updated, current, newer_installed, held, deferred, rolled_back,
    update_available, not_installed, failed).
  returned: always
  type: str
bytes_downloaded:
  description: The bytes of the archive the installer received.
  returned: always
  type: int
"""

import errno
import json
import os
import plistlib
import stat

from ansible.module_utils.basic import AnsibleModule

# "newer_installed": the copy is newer than the store's release, which the
# installer never installs unattended; the host is as the task wants it.
# "held": a hold keeps the installed copy, or after a rollback the store still
# offers the version the host went back from; "deferred": the app is open, and
# the next run updates it. Neither is a failure, nor a change.
INSTALL_STATUSES = ("updated", "current", "newer_installed", "held", "deferred")
CHECK_STATUSES = ("current", "newer_installed", "held", "update_available", "not_installed")
ROLLBACK_STATUSES = ("rolled_back",)
APP = "Lumafen.app"
# The limits the installer reads these files with.
NOTE_MOST = 256
INFO_PLIST_MOST = 1 << 20


def read_small_file(path, most):
    """The bytes of the regular file at path, not through a link and without
    waiting; None when there is none, or it is longer than most bytes."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        data = os.read(fd, most + 1)
        return data if len(data) <= most else None
    finally:
        os.close(fd)


def rolled_back_from(dest):
    """The version the note of the last rollback names, as the installer reads it; None without one."""
    data = read_small_file(os.path.join(dest, "." + APP + ".rolled-back-from"), NOTE_MOST)
    if data is None:
        return None
    if data.endswith(b"\n"):
        data = data[:-1]
    if not data or any(byte < 0x20 or byte == 0x7F for byte in bytearray(data)):
        return None
    return data.decode("utf-8", "surrogateescape")


def version_of(app):
    """The copy's version as the installer reads it: None without a folder there,
    "" when its Info.plist names none."""
    if not os.path.isdir(app):
        return None
    data = read_small_file(os.path.join(app, "Contents", "Info.plist"), INFO_PLIST_MOST)
    try:
        info = plistlib.loads(data) if data else {}
    except Exception:
        info = {}
    for key in ("CFBundleShortVersionString", "CFBundleVersion"):
        if isinstance(info, dict) and isinstance(info.get(key), str) and info.get(key):
            return info[key]
    return ""


def roll_back(module, installer):
    """state=rolled_back: the host's last change a rollback, made here when it is not."""
    dest = module.params["dest"]
    path = os.path.join(dest, APP)
    installed = version_of(path)
    base = dict(path=path, bytes_downloaded=0)
    if rolled_back_from(dest) is not None:
        module.exit_json(changed=False, status="rolled_back", version=installed, version_before=installed, **base)
    if module.check_mode:
        kept = os.path.join(dest, "." + APP + ".previous")
        if os.path.islink(kept) or not os.path.isdir(kept):
            module.fail_json(msg="There is no earlier copy of Lumafen at %s to roll back to." % path, **base)
        return dict(status="rolled_back", changed=True, version_after=version_of(kept), version_before=installed,
                    path=path, bytes_downloaded=0), 0
    rc, out, err = module.run_command([installer, "--headless", "--json", "--rollback", "--dest", dest])
    return parse_report(module, out, err, rc), rc


def parse_report(module, out, err, rc):
    try:
        return json.loads(out)
    except ValueError:
        module.fail_json(msg="lumafen-setup gave no report: " + (err or out or "no output").strip(), rc=rc)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            dest=dict(type="path", required=True),
            installer=dict(type="path"),
            hold_at=dict(type="str"),
            state=dict(type="str", choices=["current", "rolled_back"], default="current"),
        ),
        supports_check_mode=True,
    )
    installer = module.params["installer"] or module.get_bin_path("lumafen-setup", required=True)
    rolling_back = module.params["state"] == "rolled_back"
    if rolling_back:
        report, rc = roll_back(module, installer)
    else:
        command = [installer, "--headless", "--json", "--dest", module.params["dest"]]
        # A check answers as the unattended run would (a host a rollback left is held).
        command += ["--check", "--if-needed"] if module.check_mode else ["--if-needed"]
        if module.params["hold_at"] is not None:
            command += ["--hold-at", module.params["hold_at"]]
        rc, out, err = module.run_command(command)
        report = parse_report(module, out, err, rc)

    result = dict(
        path=report.get("path"),
        status=report.get("status"),
        bytes_downloaded=report.get("bytes_downloaded", 0),
    )
    if report.get("status") == "failed":
        module.fail_json(msg=report.get("message"), rc=rc, **result)
    # An install reports one of INSTALL_STATUSES, a check one of the check's, a
    # rollback "rolled_back". Any other answer (an installer that checked instead of installing,
    # or installed in check mode) is no success: the host is not as the task says.
    if rolling_back:
        expected = ROLLBACK_STATUSES
    else:
        expected = CHECK_STATUSES if module.check_mode else INSTALL_STATUSES
    if report.get("status") not in expected:
        module.fail_json(
            msg="lumafen-setup answered %s where %s was expected: %s"
            % (report.get("status"), " or ".join(filter(None, (", ".join(expected[:-1]), expected[-1]))),
               report.get("message") or "no message"),
            rc=rc,
            **result
        )

    if report.get("status") == "deferred":
        module.warn(report.get("message") or "the update waits for the next run")

    before = report.get("version_before")
    after = report.get("version_after")
    if module.check_mode and not rolling_back:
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
