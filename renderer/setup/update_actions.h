// The setup page's Updates card in front of the renderer's update front end: the update
// status route and the four actions (check now, install now, hide the offer, choose the
// mode), each logged with its outcome. The front end does the work and serialises itself;
// the handlers hold no lock. HTTP workers.
#pragma once

namespace httplib {
struct Request;
struct Response;
}

// GET /renderer/api/update: the update status JSON, 200.
void get_update_status(httplib::Response& response);
// POST /renderer/api/update/<action> (the guard has admitted it): always 200 with
// {"ok":<flag>,"message":<text>}.
void update_action(const httplib::Request& request, httplib::Response& response);
