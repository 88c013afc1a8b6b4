#pragma once

// The import page as an admin uses it: upload a file, read the preview, import with the guessed mapping.

#include <string>
#include <vector>

#include "models/address_import.h"
#include "testapp/app_server.h"
#include "testhttp/client.h"

namespace territory {

class ImportPage {
  public:
    ImportPage(testapp::AppServer& app, std::int64_t admin) : app_(app), session_(app.Session(admin, 1)) {}

    testhttp::Response Post(const std::vector<testhttp::Part>& parts) {
        auto headers = session_;
        headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
        return testhttp::request(app_.port(), "POST", "/addresses/import", headers,
                                 testhttp::multipart_body(kBoundary, parts));
    }

    testhttp::Response Preview(const std::string& file) {
        return Post({{"step", "preview", "", ""}, {"file", file, "doors.csv", "text/csv"}});
    }

    // Previews the file, then imports it in the mode ("all" or "good") with each column mapped to the file
    // column of the same position, as files in kImportColumns order are; the report page.
    testhttp::Response Import(const std::string& file, const std::string& mode) {
        auto preview = Preview(file);
        const auto at = preview.body.find("name=\"token\" value=\"");
        if (preview.status != 200 || at == std::string::npos) {
            return preview;
        }
        std::vector<testhttp::Part> fields = {{"step", "import", "", ""},
                                              {"token", preview.body.substr(at + 20, 32), "", ""},
                                              {"mode", mode, "", ""}};
        for (std::size_t c = 0; c < models::kImportColumnCount; ++c) {
            fields.push_back({"map_" + std::string(models::kImportColumns[c]), std::to_string(c), "", ""});
        }
        return Post(fields);
    }

  private:
    static constexpr const char* kBoundary = "xYzBoundary";
    testapp::AppServer& app_;
    testhttp::HeaderList session_;
};

}  // namespace territory
