/*
 * Lets an admin edit the extra poll questions, serves them to the volunteer's form as JSON and
 * checks the answers that come back. A change to an existing question looks it up among the
 * admin's own, stores the change and redirects to the editor, which reads the list again. A
 * refused field redraws the editor with status 400 instead. When postedForm or postedQuestion
 * gives false or nothing, the response is already written and the caller must simply return.
 */
#include "handlers/questions.h"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/questions.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {

namespace {

// What follows the prefix is the question's id, so the field extra_12 answers question 12.
constexpr std::string_view kAnswerField = "extra_";

// With no default case the compiler can warn about a kind that is missing here; the final return
// serves Text and would also catch a value outside the enum.
std::string_view KindLabel(models::QuestionKind kind) {
    switch (kind) {
        case models::QuestionKind::YesNo:
            return "Yes or no";
        case models::QuestionKind::Choice:
            return "One of several choices";
        case models::QuestionKind::Scale:
            return "Scale of 1 to 5";
        case models::QuestionKind::Text:
            break;
    }
    return "Short text";
}

// Puts the choices back one to a line, without a trailing break: "A" and "B" give "A\nB", and an
// empty list gives "".
std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += out.empty() ? line : "\n" + line;
    }
    return out;
}

// What the new-question form holds: empty at first, what was sent after a refusal.
struct EditorDraft {
    std::string kind = "yesno";
    std::string prompt;
    std::string choices;
};

// The editor page; a refused change shows again with its text and the field it names.
void showEditor(web::ResponseWriter& w, web::Request& r,
                const std::optional<models::FieldRefusal>& refusal = {},
                std::optional<std::int64_t> refusedID = {}, const EditorDraft& draft = {}) {
    const std::int64_t admin = GetCurrentUserID(w, r);
    // Read afresh on each call, also after a refusal, so the rows show what is stored.
    auto questions = models::ListQuestions(*models::DB, admin);
    if (!questions) {
        logging::Line("Questions query error:", questions.error());
        web::Error(w, "Could not load questions", 500);
        return;
    }
    tmpl::Map data = AdminPageData(r, "Poll questions", "results");
    std::vector<tmpl::Value> list;
    for (std::size_t i = 0; i < questions->size(); ++i) {
        const models::Question& q = (*questions)[i];
        tmpl::Map item;
        item.set("ID", q.id);
        // The position counted from 1, for display; changes name a question by its id.
        item.set("Number", static_cast<std::int64_t>(i + 1));
        item.set("Kind", std::string(models::QuestionKindName(q.kind)));
        item.set("KindLabel", std::string(KindLabel(q.kind)));
        item.set("Prompt", q.prompt);
        item.set("Choices", JoinLines(q.choices));
        item.set("Active", q.active);
        // First and Last mark the ends of the list; a lone question is both.
        item.set("First", i == 0);
        item.set("Last", i + 1 == questions->size());
        // Set on every row, but empty except on the refused one. An empty refusedID equals no id,
        // so the refusal of a new question marks no row.
        item.set("Error", refusal && refusedID == q.id ? refusal->Message() : "");
        list.emplace_back(std::move(item));
    }
    data.set("Questions", tmpl::Value::list(std::move(list)));
    // A refusal without an id belongs to the new-question form; one with an id shows only at its
    // row, and the two errors here stay empty.
    const bool newRefused = refusal && !refusedID;
    data.set("Error", newRefused ? refusal->Message() : "");
    data.set("ErrorField", newRefused ? refusal->field : "");
    data.set("Draft", tmpl::Map{{"Kind", draft.kind}, {"Prompt", draft.prompt}, {"Choices", draft.choices}});
    data.set("PromptLimit", static_cast<std::int64_t>(models::kPromptLimit));
    data.set("ChoicesLimit", static_cast<std::int64_t>(models::kChoicesLimit));
    utils::Render(w, "questions/questions.html", data, refusal ? 400 : 200);
}

// The question the form names, when it is the admin's.
std::optional<models::Question> ownQuestion(web::ResponseWriter& w, web::Request& r, std::int64_t admin) {
    // Text that does not parse as a number gets the same 404 as an unknown id.
    const auto id = base::ParseInt(r.form().get("question_id"), base::IntForm{.plus = false});
    if (!id) {
        web::Error(w, "Question not found", 404);
        return std::nullopt;
    }
    auto questions = models::ListQuestions(*models::DB, admin);
    if (!questions) {
        logging::Line("Questions query error:", questions.error());
        web::Error(w, "Could not load questions", 500);
        return std::nullopt;
    }
    // Searching the admin's own list, not all questions by id, is what makes another admin's
    // question look missing. The match can be moved out because the list is dropped on return.
    for (models::Question& q : *questions) {
        if (q.id == *id) {
            return std::move(q);
        }
    }
    web::Error(w, "Question not found", 404);
    return std::nullopt;
}

// The answer to a change: back to the editor, or the error.
void answerChange(web::ResponseWriter& w, web::Request& r, const pg::Result<bool>& changed) {
    if (!changed) {
        logging::Line("Question update error:", changed.error());
        web::Error(w, "Could not save the question", 500);
        return;
    }
    // The result has two layers: an error is a failed query, while false inside a successful one
    // means there was no question to change.
    if (!*changed) {
        web::Error(w, "Question not found", 404);
        return;
    }
    web::Redirect(w, r, "/questions", 303);
}

// Gate for the routes that change a question: true only for a POST whose form parsed. Before
// returning false it has answered, with a 405 and the Allow header that HTTP asks for, or with a
// 400.
bool postedForm(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        w.header().set("Allow", "POST");
        web::Error(w, "Method not allowed", 405);
        return false;
    }
    if (!r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return false;
    }
    return true;
}

// The admin's question that a posted form names; otherwise the refusal is answered and there is none.
std::optional<models::Question> postedQuestion(web::ResponseWriter& w, web::Request& r, std::int64_t admin) {
    if (!postedForm(w, r)) {
        return std::nullopt;
    }
    return ownQuestion(w, r, admin);
}

// Stores a new question. The kind is parsed first because it decides whether the choices count,
// then the whole question is checked, then it is inserted. The fields are also kept as sent in an
// EditorDraft, so either refusal redraws the form with what was typed.
void addQuestion(web::ResponseWriter& w, web::Request& r) {
    if (!r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    const web::Values& form = r.form();
    const EditorDraft draft{std::string(form.get("kind")), std::string(form.get("prompt")),
                            std::string(form.get("choices"))};
    const auto kind = models::ParseQuestionKind(form.get("kind"));
    if (!kind) {
        showEditor(w, r, models::FieldRefusal{"kind", "choose yes or no, choices, a scale or short text"}, {},
                   draft);
        return;
    }
    models::QuestionDraft question{*kind, std::string(form.get("prompt")), {}};
    // Choices sent along with another kind are not stored, as the list stays empty, but a redrawn
    // form still shows them.
    if (*kind == models::QuestionKind::Choice) {
        question.choices = models::SplitChoices(form.get("choices"));
    }
    if (auto refusal = models::CheckQuestion(question)) {
        showEditor(w, r, refusal, {}, draft);
        return;
    }
    if (auto added = models::AddQuestion(*models::DB, GetCurrentUserID(w, r), question); !added) {
        logging::Line("Question insert error:", added.error());
        web::Error(w, "Could not save the question", 500);
        return;
    }
    web::Redirect(w, r, "/questions", 303);
}

}  // namespace

void QuestionsHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method == "POST") {
        addQuestion(w, r);
        return;
    }
    showEditor(w, r);
}

void QuestionUpdateHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t admin = GetCurrentUserID(w, r);
    auto question = postedQuestion(w, r, admin);
    if (!question) {
        return;
    }
    // The kind comes from the stored question and not from the form, so an update can change the
    // prompt and the choices but never the kind.
    models::QuestionDraft draft{question->kind, std::string(r.form().get("prompt")), {}};
    if (draft.kind == models::QuestionKind::Choice) {
        draft.choices = models::SplitChoices(r.form().get("choices"));
    }
    if (auto refusal = models::CheckQuestion(draft)) {
        // The id ties the message to this question's row; with no draft passed, the new-question
        // form keeps its defaults.
        showEditor(w, r, refusal, question->id);
        return;
    }
    answerChange(w, r, models::UpdateQuestion(*models::DB, admin, question->id, draft.prompt, draft.choices));
}

void QuestionToggleHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t admin = GetCurrentUserID(w, r);
    if (auto question = postedQuestion(w, r, admin)) {
        // The new state is the opposite of the one just read, not one the form names, so sending
        // the same form twice ends where it started.
        answerChange(w, r, models::SetQuestionActive(*models::DB, admin, question->id, !question->active));
    }
}

void QuestionMoveHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t admin = GetCurrentUserID(w, r);
    auto question = postedQuestion(w, r, admin);
    if (!question) {
        return;
    }
    const std::string_view direction = r.form().get("direction");
    // Must come before the comparison below, which would take any word other than "up" as down.
    if (direction != "up" && direction != "down") {
        web::Error(w, "direction: up or down", 400);
        return;
    }
    answerChange(w, r, models::MoveQuestion(*models::DB, admin, question->id, direction == "up"));
}

void PollQuestionsHandler(web::ResponseWriter& w, web::Request& r) {
    auto questions = models::QuestionsForVolunteer(*models::DB, GetCurrentUserID(w, r));
    if (!questions) {
        logging::Line("Questions query error:", questions.error());
        web::Error(w, "Could not load questions", 500);
        return;
    }
    // Made an array from the start, so that a poll without questions answers [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const models::Question& q : *questions) {
        list.push_back({{"id", q.id},
                        {"kind", models::QuestionKindName(q.kind)},
                        {"prompt", q.prompt},
                        {"choices", q.choices}});
    }
    w.header().set("Content-Type", "application/json");
    // The offline worker keeps the last answer for the field; every load online asks again.
    w.header().set("Cache-Control", "no-cache");
    w.write(nlohmann::json{{"questions", list}}.dump());
}

// Gathers the extra fields first, then checks each against the questions this user may answer. The
// first bad field refuses the whole set, so the caller gets all the accepted answers or an error,
// never a part of them.
base::Result<std::vector<models::ExtraAnswer>, ExtraAnswersError> ReadExtraAnswers(const web::Values& form,
                                                                                   std::int64_t user) {
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& [name, values] : form.map()) {
        // Only the first value of a repeated field counts, and a name without values is passed
        // over.
        if (name.starts_with(kAnswerField) && !values.empty()) {
            sent.emplace_back(name, values.front());
        }
    }
    std::vector<models::ExtraAnswer> out;
    // A form without extra questions leaves the questions tables unread.
    if (sent.empty()) {
        return out;
    }
    // This list has to include questions that were turned off; otherwise a late answer to one
    // would be refused as unknown below instead of being skipped.
    auto questions = models::AnswerableQuestions(*models::DB, user);
    if (!questions) {
        logging::Line("Questions query error:", questions.error());
        return base::Fail(ExtraAnswersError{});
    }
    for (const auto& [name, value] : sent) {
        // extra_7 gives id 7; a name such as extra_x gives no id, matches no question and is
        // refused like an unknown one.
        const auto id =
            base::ParseInt(std::string_view(name).substr(kAnswerField.size()), base::IntForm{.plus = false});
        const models::Question* question = nullptr;
        for (const models::Question& q : *questions) {
            if (id && q.id == *id) {
                question = &q;
            }
        }
        if (!question) {
            return base::Fail(ExtraAnswersError{fmt::format("{}: no such question on this poll", name)});
        }
        // Asked before the admin turned it off (from an outbox, say): the rest of the answer still counts,
        // and refusing it would lose the door's five answers with it.
        if (!question->active) {
            continue;
        }
        // There are three outcomes: an error refuses the form, an empty optional leaves nothing to
        // store, and a value is kept under the question's id.
        auto answer = models::CheckAnswer(*question, value);
        if (!answer) {
            return base::Fail(ExtraAnswersError{fmt::format("{}: {}", name, answer.error())});
        }
        if (*answer) {
            out.push_back({question->id, std::move(**answer)});
        }
    }
    return out;
}

}  // namespace handlers
