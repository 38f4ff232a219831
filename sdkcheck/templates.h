/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The file of --save-templates and --templates: the templates one run made,
 * for a later run with another SDK version to verify fresh presses of the
 * same fingers against. It holds fingerprint templates: it is created for its
 * owner only, never over an existing file or through a symbolic link, and its
 * bytes go nowhere else (no log, no report).
 */
#ifndef KVT35_SDKCHECK_TEMPLATES_H
#define KVT35_SDKCHECK_TEMPLATES_H

#include <string>
#include <vector>

struct SavedTemplate {
    std::string finger; /* "right-index" */
    std::string bytes;
};

struct TemplateFile {
    std::string library; /* the SDK that made them */
    std::vector<SavedTemplate> templates;
};

/* Creates an empty FILE of mode 0600 before the run, so that a path that
 * cannot be used is said before the person spends time at the sensor. */
bool create_template_file(const std::string &path, std::string &why);
/* Fills the file created above. */
bool write_template_file(const std::string &path, const TemplateFile &file, std::string &why);
bool read_template_file(const std::string &path, TemplateFile &file, std::string &why);

#endif
