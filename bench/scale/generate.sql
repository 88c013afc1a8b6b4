-- A campaign of any size, the same rows every time (nothing random): run with psql -v scale=F on a database
-- with the schema loaded and no rows. At scale 1: 10 000 000 addresses on 200 000 streets of 50 doors,
-- 40 admins with 2 500 volunteers each (50 of them team leads), 3 000 000 appointments and 2 000 000 answered
-- polls; every count is proportional, with at least one admin, two volunteers and one street. The secondary
-- indexes are dropped for the load and made again by db/schema.sql afterwards (bench/scale/generate runs it).
\set ON_ERROR_STOP 1
SET client_min_messages = warning;
SET maintenance_work_mem = '1GB';
SET synchronous_commit = off;

CREATE TEMP TABLE size AS
SELECT greatest(50, round(10000000 * :scale))::bigint AS doors,
       greatest(1, round(200000 * :scale))::bigint AS streets,
       greatest(1, round(40 * least(1, :scale * 100)))::bigint AS admins,
       greatest(2, round(2500 * least(1, :scale * 10)))::bigint AS per_admin,
       round(3000000 * :scale)::bigint AS appointments,
       round(2000000 * :scale)::bigint AS answers;

DO $$
DECLARE
    ix record;
BEGIN
    FOR ix IN SELECT indexrelid::regclass AS name FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid
              WHERE c.relname IN ('users', 'admin_volunteers', 'team', 'address_database', 'appointment', 'poll',
                                  'poll_response')
                AND NOT i.indisprimary AND NOT i.indisunique LOOP
        EXECUTE format('DROP INDEX %s', ix.name);
    END LOOP;
END
$$;

-- Admins first (ids 1..admins), then each admin's volunteers; the first 50 of each admin's (or one in fifty
-- at small sizes) lead teams.
INSERT INTO users (user_id, first_name, last_name, email, phone, password, role_id, admin_code)
SELECT i, 'Admin', 'Number' || i, 'admin' || i || '@scale.test', '555-0100', 'x', 1, 'code-' || i
FROM size, generate_series(1, admins) AS i;
INSERT INTO users (user_id, first_name, last_name, email, phone, password, role_id)
SELECT admins + 1 + i,
       (ARRAY['Ada', 'Ben', 'Cleo', 'Dev', 'Eun', 'Femi', 'Gus', 'Hana', 'Ivo', 'Jia'])[i % 10 + 1],
       'Walker' || i, 'vol' || i || '@scale.test', '555-0101',
       'x', CASE WHEN i % per_admin < greatest(1, per_admin / 50) THEN 2 ELSE 3 END
FROM size, generate_series(0, admins * per_admin - 1) AS i;
SELECT setval(pg_get_serial_sequence('users', 'user_id'), (SELECT max(user_id) FROM users));
INSERT INTO admin_volunteers (admin_id, volunteer_id, is_active)
SELECT 1 + (u.user_id - s.admins - 1) / s.per_admin, u.user_id, u.user_id % 97 <> 0
FROM users u, size s WHERE u.role_id <> 1;
-- Half of the volunteers are in a team of their admin's leads; the other half are free for the team builder.
INSERT INTO team (volunteer_id, team_lead_id)
SELECT u.user_id, s.admins + 1 + ((u.user_id - s.admins - 1) / s.per_admin) * s.per_admin
                   + (u.user_id % greatest(1, s.per_admin / 50))
FROM users u, size s WHERE u.role_id = 3 AND u.user_id % 2 = 0;

-- Streets of doors / streets doors each, a quadrant per street (lower case, as the address list asks).
INSERT INTO address_database (address_id, address, street_name, street_type, street_quadrant, house_number,
                              house_alpha, longitude, latitude, visited_validated)
SELECT i + 1, (i % d.per_street + 1) || ' ' || d.name || ' ' || d.type || ' ' || upper(d.q), d.name, d.type, d.q,
       (i % d.per_street + 1)::text, CASE WHEN i % 7 = 0 THEN 'A' END,
       -114.3 + (d.street % 1000) * 0.0006 + (i % d.per_street) * 0.00001,
       50.8 + (d.street / 1000) * 0.0004, i % 3 = 0
FROM (SELECT s.doors / s.streets AS per_street, s.doors FROM size s) p,
     LATERAL generate_series(0, p.doors - 1) AS i,
     LATERAL (SELECT i / p.per_street AS street, p.per_street,
                     (ARRAY['Maple', 'Oak', 'Cedar', 'Birch', 'Elm', 'Aspen', 'Willow', 'Spruce'])
                         [(i / p.per_street) % 8 + 1] || ' ' || (i / p.per_street) / 8 AS name,
                     (ARRAY['St', 'Ave', 'Rd', 'Cres'])[(i / p.per_street) % 4 + 1] AS type,
                     (ARRAY['ne', 'nw', 'se', 'sw'])[((i / p.per_street) / 4) % 4 + 1] AS q) d;
SELECT setval(pg_get_serial_sequence('address_database', 'address_id'), (SELECT max(address_id) FROM address_database));

-- Appointment i: door 3 i (distinct doors), each admin's volunteers in turn, over a year of quarter hours.
INSERT INTO appointment (sched_id, user_id, address_id, appointment_date, appointment_time)
SELECT i + 1, s.admins + 1 + i % (s.admins * s.per_admin), (i * 3) % s.doors + 1,
       DATE '2031-01-01' + ((i / (s.admins * s.per_admin)) % 365)::integer,
       TIME '08:00' + ((i / (s.admins * s.per_admin)) % 48) * INTERVAL '15 minutes'
FROM size s, generate_series(0, s.appointments - 1) AS i;
SELECT setval(pg_get_serial_sequence('appointment', 'sched_id'), greatest(1, (SELECT max(sched_id) FROM appointment)));
-- The first answers' appointments have a poll with one response each.
INSERT INTO poll (poll_id, user_id, address_id, poll_title, poll_description)
SELECT sched_id, user_id, address_id, 'Door poll', '' FROM appointment, size WHERE sched_id <= answers;
SELECT setval(pg_get_serial_sequence('poll', 'poll_id'), greatest(1, (SELECT max(poll_id) FROM poll)));
INSERT INTO poll_response (poll_response_id, poll_id, respondent_postal_code, question1_voted_before,
                           question2_vote_again, question3_lawn_signs, question4_banner_signs,
                           question5_thoughts)
SELECT poll_id, poll_id, 'T2P 1J9', CASE poll_id % 3 WHEN 0 THEN true WHEN 1 THEN false END, poll_id % 4 <> 0,
       poll_id % 2, poll_id % 5 / 4, CASE WHEN poll_id % 10 = 0 THEN 'Talked about the park' ELSE '' END
FROM poll;
SELECT setval(pg_get_serial_sequence('poll_response', 'poll_response_id'),
              greatest(1, (SELECT max(poll_response_id) FROM poll_response)));
