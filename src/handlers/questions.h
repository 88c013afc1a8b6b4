#pragma once

// The campaign's own questions: the admin's editor, the questions a volunteer's poll form shows (read by its
// script), and the check of the answers the form sends for them.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "models/polls.h"
#include "web/request.h"
#include "web/response.h"
#include "web/url.h"

namespace handlers {

// /questions: the admin's questions (GET) and a new one (POST); /questions/update, /questions/toggle and
// /questions/move change one of them. A question of another admin is answered as missing.
void QuestionsHandler(web::ResponseWriter& w, web::Request& r);
void QuestionUpdateHandler(web::ResponseWriter& w, web::Request& r);
void QuestionToggleHandler(web::ResponseWriter& w, web::Request& r);
void QuestionMoveHandler(web::ResponseWriter& w, web::Request& r);

// /results/questions.csv: a column per question of the admin beside each response's id, the rows those of
// /results/responses.csv.
void QuestionsCsvHandler(web::ResponseWriter& w, web::Request& r);

// /poll/questions: the questions switched on of the signed-in volunteer's admin, as JSON
// {"questions": [{"id", "kind", "prompt", "choices"}]}.
void PollQuestionsHandler(web::ResponseWriter& w, web::Request& r);

// The form's fields extra_ID, one per question answered. A refusal is the 400 answer's text, naming the
// field; a failed read of the questions is a database error.
struct ExtraAnswersError {
    std::string refusal;  // empty for a database error
};
base::Result<std::vector<models::ExtraAnswer>, ExtraAnswersError> ReadExtraAnswers(const web::Values& form,
                                                                                   std::int64_t user);

}  // namespace handlers
