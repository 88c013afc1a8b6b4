-- Rows in every table of the first released schema (and in the later optional ones when present), with the
-- values that a dump, a restore or a migration could bend: NULLs, quotes, line breaks, non-ASCII text, the
-- sign counts' extremes, fractions of a second and explicit ids ahead of their sequences.
INSERT INTO users (user_id, first_name, last_name, email, phone, password, role_id, admin_code, created_at)
VALUES (1, 'Ada', 'O''Admin', 'ada@example.org', '555-0100', '$2a$10$abcdefghijklmnopqrstuu', 1, 'CODE-1',
        '2026-12-20 10:00:00.123456+00'),
       (2, 'Vic', E'Line\nBreak', 'vic@example.org', '', 'x', 3, NULL, '2026-12-21 11:30:00+00'),
       (3, 'Léa', 'Ünïcode ✓', 'lea@example.org', '+1 555', 'y', 2, NULL, now()),
       (40, 'Tab', E'a\tb\\c', 'tab@example.org', '0', 'z', 3, NULL, now());
INSERT INTO admin_volunteers (admin_id, volunteer_id, is_active) VALUES (1, 2, true), (1, 3, true), (1, 40, false);
INSERT INTO team (team_id, volunteer_id, team_lead_id) VALUES (1, 2, 3), (2, NULL, 3);
INSERT INTO address_database (address_id, address, street_name, street_type, street_quadrant, house_number,
                              house_alpha, longitude, latitude, visited_validated)
VALUES (1, '1 Main St NE', 'Main', 'St', 'ne', '1', NULL, -114.0719, 51.0447, false),
       (2, '2A Elm Ave SW', 'Elm', 'Ave', 'sw', '2', 'A', -114.1, 51.01, true),
       (7, '"Quoted" Rd', 'Quoted', 'Rd', 'nw', '7', '', 0.1, -0.000001, false);
INSERT INTO appointment (sched_id, user_id, address_id, appointment_date, appointment_time)
VALUES (1, 2, 1, '2027-01-05', '09:30'), (2, 3, 2, '2027-01-05', '10:00'), (3, 2, 7, '2027-02-28', '23:59:59');
INSERT INTO post (post_id, author_id, content, image_url)
VALUES (1, 1, 'Welcome, team!', '/uploads/welcome.png'), (2, 3, E'Two\nlines, no image', NULL);
INSERT INTO poll (poll_id, user_id, address_id, poll_title, poll_description, is_active)
VALUES (1, 2, 1, 'Door poll', 'First visit', true), (2, 3, 2, 'Door poll', 'Second', false),
       (3, 40, 7, 'Door poll', 'Inactive link', true);
INSERT INTO poll_response (poll_response_id, poll_id, respondent_postal_code, question1_voted_before,
                           question2_vote_again, question3_lawn_signs, question4_banner_signs, question5_thoughts)
VALUES (1, 1, 'T2P 1J9', true, false, 2147483647, 0, 'Keep it up'),
       (2, 1, 'T2P 1J9', NULL, NULL, 0, -2147483648, ''),
       (3, 2, 'T3A 0A1', false, true, 1, 1, E'Said: "no"\nthen yes'),
       (4, 3, 'T3A 0A2', true, true, 5, 6, 'ünïcode');
INSERT INTO poll_responce (poll_responce_id, amount_donated) VALUES (1, 25.50), (2, NULL), (3, 9999999999.99);

DO $$
BEGIN
    IF to_regclass('poll_submission') IS NOT NULL THEN
        INSERT INTO poll_submission (submission_id, response_id) VALUES ('sub-1', 1), ('sub-orphan', NULL);
    END IF;
    IF to_regclass('admin_invitation') IS NOT NULL THEN
        INSERT INTO admin_invitation (code_hash, created_by, expires_at, used_at, used_by)
        VALUES ('e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', 1, '2027-01-05 00:00+00',
                NULL, NULL),
               ('2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae', 1, '2027-01-04 00:00+00',
                '2027-01-03 00:00+00', 3);
    END IF;
END
$$;
