// The per-user library routes: the watchlist (/api/v1/library), playback
// progress (/api/v1/progress) and the continue-watching list
// (/api/v1/continue). They sit behind requireOwnerUser, which hands them the
// signed-in user name (the store's user key) and a private response writer.
// Every item key, from a body or the query, is normalised first.
//
// Stateless apart from the store, which guards itself; safe from many
// request threads at once.
#pragma once

#include <string>

#include "platform/http/answer_builds.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "search/library/library.h"

namespace tq::search {

// GET lists, POST adds or replaces an item, DELETE removes the query's key;
// any other method 405 with Allow "GET, POST, DELETE". A large list is
// copied and encoded under a place of `builds` (null: no bound).
void handleLibrary(libraryStore& lib, http::AnswerBuilds* builds, http::ResponseWriter& w, http::Request& r,
                   const std::string& user);

// GET reads the query key's progress (null when none); PUT or POST stores a
// position and answers whether it counts as finished; any other method 405
// with Allow "GET, PUT, POST".
void handleProgress(libraryStore& lib, http::ResponseWriter& w, http::Request& r, const std::string& user);

// Any method: the continue-watching list, at most `limit` entries (a whole
// number from 1 to 100; anything else means 20).
void handleContinue(libraryStore& lib, http::ResponseWriter& w, http::Request& r, const std::string& user);

// The limit of the continue-watching list from the query text.
int continueLimit(std::string_view raw);

}  // namespace tq::search
